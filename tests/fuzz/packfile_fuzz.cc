// Fuzz target: the pack file. The input is the file's text; it is read as
// start-up reads it (the reservation file first, so that new packs take
// their reserved counts, then the packs with their servers entered as
// peers, their masters and the share-out), the token bookkeeping and the
// catalogue's indexes are checked, and the catalogue is freed.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "catalogue/packfile.h"
#include "fuzz_env.h"
#include "log/log.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "tlmd/tlmd.h"
#include "util/clock.h"
#include "util/server.h"

using namespace tlmd;

namespace {

constexpr char kResv[] =
    "solver:design:alice,bob:2:600\n"
    "slv:build:carol,@127.1.*.*:1\n"
    "viewer:lab:@lab1 @lab2:E\n"
    "big:all::100000\n";

// What start-up promises of the catalogue it read: features in unsigned
// byte order of their names, each pack under the feature of its name, a
// feature's packs in ascending id order, names and texts of the lengths a
// pack line allows, counts in range, and a reserved share within the pack.
// One line per fault.
std::string catalogue_faults() {
  std::string faults;
  const catalogue::Feature* prev = nullptr;
  for (const catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    if (prev != nullptr && catalogue::NameLess{}(f->name, prev->name) != false)
      faults += std::string("feature ") + f->name + " is listed after " + prev->name + "\n";
    if (prev != nullptr && std::strcmp(f->name, prev->name) == 0)
      faults += std::string("feature ") + f->name + " is listed twice\n";
    prev = f;
    const catalogue::Pack* before = nullptr;
    for (const catalogue::Pack* p = f->packs; p != nullptr; p = p->next) {
      std::string what = std::string(f->name) + " pack " + std::to_string(p->id);
      if (p->feature != f || std::strcmp(p->name, f->name) != 0)
        faults += what + ": not its feature's\n";
      if (before != nullptr && p->id <= before->id) faults += what + ": ids out of order\n";
      if (p->licenses < 1 || p->licenses > catalogue::kUnlimited)
        faults += what + ": count " + std::to_string(p->licenses) + "\n";
      if (std::strlen(p->name) < 1 || std::strlen(p->name) > catalogue::kMaxFeatureName ||
          std::strpbrk(p->name, " \t") != nullptr)
        faults += what + ": feature name of " + std::to_string(std::strlen(p->name)) + " bytes\n";
      if (p->alias != nullptr &&
          (std::strlen(p->alias) < 1 || std::strlen(p->alias) > catalogue::kMaxAlias))
        faults += what + ": alias of " + std::to_string(std::strlen(p->alias)) + " bytes\n";
      if (p->vendordata != nullptr && (std::strlen(p->vendordata) < 1 ||
                                       std::strlen(p->vendordata) > catalogue::kMaxVendorData))
        faults +=
            what + ": vendor data of " + std::to_string(std::strlen(p->vendordata)) + " bytes\n";
      if (p->softlimit < 0) faults += what + ": soft limit " + std::to_string(p->softlimit) + "\n";
      if (p->totalresv < 0 || p->totalresv > p->licenses)
        faults += what + ": reserved " + std::to_string(p->totalresv) + " of " +
                  std::to_string(p->licenses) + "\n";
      before = p;
    }
  }
  return faults;
}

std::string pack_path;
std::string resv_path;
std::string log_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("TLMDEBUG");
  pack_path = fuzz::scratch_path("packs.txt");
  resv_path = fuzz::scratch_path("resv.txt");
  log_path = fuzz::scratch_path("tlmd.log");
  fuzz::write_text(resv_path, kResv);
  server_reset();
  connect_layers();
  util::set_test_clock(1700000000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  server_reset();
  server.hostname = fuzz::kThisHost;
  server.my_addr = net::addr_from(0x7F000009);
  server.localhost_addr = net::addr_from(0x7F000001);
  server.server_port = fuzz::sink_port();
  fuzz::fresh_log(log_path, 9);
  fuzz::write_bytes(pack_path, data, size);
  server.pack_file = pack_path;

  redundancy::add_server(server.hostname.c_str(), nullptr, 0, 0);
  policy::loadResvFile(resv_path.c_str(), policy::resv_file);
  redundancy::remember_names();
  catalogue::load_packs();
  redundancy::forget_names();
  redundancy::update_pack_masters();
  alloc::dole_out();
  alloc::relink_grants();
  fuzz::check_bookkeeping("pack file read");
  std::string faults = catalogue_faults();
  if (!faults.empty()) fuzz::finding("Catalogue fault", faults);
  // Everything made for the input is freed with it, so that a leak shows.
  reset_state();
  logging::log_init();
  server_reset();
  return 0;
}
