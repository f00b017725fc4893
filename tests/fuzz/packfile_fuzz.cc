// Fuzz target: the pack file. The input is the file's text; it is read as
// start-up reads it (the reservation file first, so that new packs take
// their reserved counts, then the packs with their servers entered as
// peers, their masters and the share-out), the token bookkeeping and the
// catalogue's indexes are checked, and the catalogue is freed. Then the
// input is read again as a reread of the file over a catalogue whose packs
// hold tokens: the same checks after the reread and after the holders have
// given every token back.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "alloc/alloc.h"
#include "alloc/grant.h"
#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "catalogue/packfile.h"
#include "clients/clients.h"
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
      // A retired pack counts 0 until its last token is back.
      if ((p->retired ? p->licenses != 0 : p->licenses < 1) || p->licenses > catalogue::kUnlimited)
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

// The catalogue a reread starts from: every pack of it holds a token.
constexpr char kBasePacks[] =
    "PACK solver 1 0x100 10 softlimit=8 alias=slv vendordata=0502\n"
    "PACK solver 2 0x200 5\n"
    "PACK viewer 3.1 7 U\n"
    "PACK big 1 1 3\n";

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

namespace {

// The settings, the peers and the reservations every phase starts from.
void fresh_server() {
  server_reset();
  server.hostname = fuzz::kThisHost;
  server.my_addr = net::addr_from(0x7F000009);
  server.localhost_addr = net::addr_from(0x7F000001);
  server.server_port = fuzz::sink_port();
  server.pack_file = pack_path;
  fuzz::fresh_log(log_path, 9);
  redundancy::add_server(server.hostname.c_str(), nullptr, 0, 0);
  policy::loadResvFile(resv_path.c_str(), policy::resv_file);
}

void check_catalogue(const char* after) {
  fuzz::check_bookkeeping(after);
  std::string faults = catalogue_faults() + catalogue::index_faults();
  if (!faults.empty()) fuzz::finding("Catalogue fault", std::string(after) + ": " + faults);
}

// The input as a reread of the pack file while a client holds a token of
// every pack of kBasePacks.
void reread_phase(const uint8_t* data, size_t size) {
  fresh_server();
  fuzz::write_text(pack_path, kBasePacks);
  redundancy::remember_names();
  catalogue::load_packs();
  redundancy::forget_names();
  redundancy::update_pack_masters();
  alloc::dole_out();
  if (!clients::create_client_table()) fuzz::finding("Set-up", "no client table");
  long cid = 0;
  const time_t now = util::now_seconds();
  if (clients::DO_INIT(now, 42, server.localhost_addr, 1, 0, "alice", "localhost", "", &cid) != 'K')
    fuzz::finding("Set-up", "INIT refused");
  for (long n = 1; catalogue::Pack* p = catalogue::pack_by_ordinal(n); ++n) {
    int32_t hold = 0;
    long slot = alloc::find_slot(p, "alice", "localhost", server.localhost_addr, 1, &hold);
    if (slot < 1 || !alloc::give_client_feature(cid, p, slot, 0, "alice", "localhost", "", 1, now))
      fuzz::finding("Set-up", "no token of a base pack");
  }
  check_catalogue("base packs held");

  fuzz::write_bytes(pack_path, data, size);
  alloc::reread_packs(now);
  check_catalogue("pack file reread");
  clients::bury_client(cid, now);
  catalogue::sweep_retired_packs();
  check_catalogue("tokens back after the reread");
  if (catalogue::state.retired_packs != 0)
    fuzz::finding("Catalogue fault", "a retired pack stays after its last token came back");
  reset_state();
  logging::log_init();
  server_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fresh_server();
  fuzz::write_bytes(pack_path, data, size);
  redundancy::remember_names();
  catalogue::load_packs();
  redundancy::forget_names();
  redundancy::update_pack_masters();
  alloc::dole_out();
  alloc::relink_grants();
  check_catalogue("pack file read");
  // Everything made for the input is freed with it, so that a leak shows.
  reset_state();
  logging::log_init();
  server_reset();

  reread_phase(data, size);
  return 0;
}
