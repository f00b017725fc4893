// Fuzz target: the reservation file, loaded as a reload while tokens are
// held. Each input starts from a server that loaded a first file and then
// granted tokens through the grant path: reserved and free-pool tokens of
// solver (by name and through its alias slv), a viewer token, a token of a
// one-token pack and a second client queued for it, whose slot is set aside
// when the first gives it back. The input is then loaded as the changed
// file, and the token bookkeeping is checked; then every client is buried
// and it is checked again.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc/grant.h"
#include "alloc/release.h"
#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "fuzz_env.h"
#include "log/log.h"
#include "net/protocol.h"
#include "net/request.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "tlmd/tlmd.h"
#include "util/clock.h"
#include "util/server.h"

using namespace tlmd;

namespace {

constexpr time_t kStart = 1700000000;

constexpr char kFirst[] =
    "solver:design:alice,bob:2:600\n"
    "slv:build:carol,@127.1.*.*:1\n"
    "viewer:lab:@lab1 @lab2:E\n"
    "tiny:ops::1\n";

struct Client {
  const char* user;
  const char* host;
  uint32_t addr;
  int32_t pid;
  long cid;
};
Client clients_[] = {
    {"alice", "ws1", 0x7F000002, 101, 0},
    {"bob", "lab3", 0x7F000003, 102, 0},
    {"carol", "ws2", 0x7F010203, 103, 0},
    {"dave", "ws4", 0x7F000004, 104, 0},
};

// The entries in effect and what the slots are charged to, to compare
// before and after a reload that fails.
struct Snapshot {
  std::vector<const policy::Resv_t*> chain;
  std::vector<int32_t> inuse;
  std::vector<const policy::Resv_t*> slot_links;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot() {
  Snapshot s;
  for (const policy::Resv_t* e = policy::resv_file.chain; e != nullptr; e = e->chain) {
    s.chain.push_back(e);
    s.inuse.push_back(e->inuse);
  }
  for (const catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next)
    for (const catalogue::Pack* p = f->packs; p != nullptr; p = p->next)
      for (long i = 1; i < p->numslots; ++i) s.slot_links.push_back(p->slots[i].resv);
  return s;
}

std::string first_path;
std::string input_path;
std::string log_path;
net::ReplyTo to;

void add_pack(const char* feature, uint32_t id, int32_t licenses, const char* alias) {
  const char* servers[] = {fuzz::kThisHost};
  catalogue::PackSpec spec;
  spec.feature = feature;
  spec.alias = alias;
  spec.number = static_cast<int32_t>(id);
  spec.id = id;
  spec.licenses = licenses;
  spec.servers = servers;
  spec.nservers = 1;
  spec.source_name = feature;
  if (catalogue::add_pack(spec) != 0) fuzz::finding("Set-up", std::string("pack ") + feature);
}

// A request of code from client c, as the dispatcher hands it on once the
// session check has passed.
net::Request request(Client& c, char code, const char* feature) {
  net::Request r;
  r.code = code;
  r.seq = static_cast<unsigned char>(code);
  r.version = net::kVersionCurrent;
  r.cid = c.cid;
  r.pid = c.pid;
  r.handle = 1;
  std::strncpy(r.who.user, c.user, sizeof r.who.user - 1);
  std::strncpy(r.who.host, c.host, sizeof r.who.host - 1);
  std::strncpy(r.feature, feature, sizeof r.feature - 1);
  r.sender = net::addr_from(c.addr);
  r.now = util::now_seconds();
  to.cid = c.cid;
  clients::remember_replies(to, c.cid);
  r.reply = &to;
  return r;
}

void get(Client& c, const char* feature, uint32_t flags = 0, int32_t tokens = 1) {
  net::Request r = request(c, net::kGetLicense, feature);
  r.flags = flags | (tokens != 1 ? net::kFlagTokens : 0);
  r.tokens = tokens;
  alloc::getlicense(r);
}

void give_back(Client& c, const char* feature) {
  alloc::return_license(request(c, net::kReturn, feature));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("TLMDEBUG");
  first_path = fuzz::scratch_path("resv1.txt");
  input_path = fuzz::scratch_path("resv2.txt");
  log_path = fuzz::scratch_path("tlmd.log");
  fuzz::write_text(first_path, kFirst);
  connect_layers();
  to.sock = fuzz::sink_socket();
  to.dest.sin_family = AF_INET;
  to.dest.sin_addr.s_addr = htonl(0x7F000002);
  to.dest.sin_port = htons(static_cast<uint16_t>(fuzz::sink_port()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  server_reset();
  server.hostname = fuzz::kThisHost;
  server.my_addr = net::addr_from(0x7F000009);
  server.localhost_addr = net::addr_from(0x7F000001);
  server.server_port = fuzz::sink_port();
  server.server_socket = to.sock;
  server.init_period = 0;
  util::set_test_clock(kStart);
  server.start_time = kStart - 100;
  fuzz::fresh_log(log_path, 9);
  if (!clients::create_client_table()) fuzz::finding("Set-up", "no client table");
  redundancy::add_server(server.hostname.c_str(), nullptr, 0, 0);
  policy::loadResvFile(first_path.c_str(), policy::resv_file);
  if (policy::resv_file.status != policy::kResvLoaded) fuzz::finding("Set-up", "first file");
  add_pack("solver", 0x100, 10, "slv");
  add_pack("solver", 0x200, 5, nullptr);
  add_pack("viewer", 7, catalogue::kUnlimited, nullptr);
  add_pack("tiny", 1, 1, nullptr);
  redundancy::update_pack_masters();
  alloc::dole_out();
  alloc::relink_grants();

  for (Client& c : clients_) {
    clients::DO_INIT(kStart, c.pid, net::addr_from(c.addr), 1, 0, c.user, c.host, ":0", &c.cid);
  }
  Client& alice = clients_[0];
  Client& bob = clients_[1];
  Client& carol = clients_[2];
  Client& dave = clients_[3];
  get(alice, "solver", 0, 2);
  get(bob, "solver");
  get(carol, "solver");
  get(dave, "solver", 0, 3);
  get(dave, "viewer");
  get(alice, "tiny");
  get(bob, "tiny", net::kModeQueue);
  give_back(alice, "tiny");
  fuzz::check_bookkeeping("the grants before the reload");
  // The reload must meet what it is meant to meet: tokens reserved and free
  // in use, and a slot set aside.
  const catalogue::Feature* solver = catalogue::find_feature("solver");
  const catalogue::Pack* tiny = catalogue::first_pack("tiny");
  if (solver == nullptr || solver->in_use_resv < 2 || solver->inuse_free < 4 || tiny == nullptr ||
      tiny->slots[1].resv_cid != bob.cid)
    fuzz::finding("Set-up", "the grants before the reload are not as planned");

  fuzz::write_bytes(input_path, data, size);
  Snapshot before = snapshot();
  policy::loadResvFile(input_path.c_str(), policy::resv_file);
  fuzz::check_bookkeeping("the reload");
  // A reload that stops on an error keeps the entries in effect as they
  // were, their counts and the tokens charged to them included.
  if (policy::resv_file.status != policy::kResvLoaded && !(snapshot() == before))
    fuzz::finding("Reload fault", "a failed reload (status " +
                                      std::to_string(policy::resv_file.status) +
                                      ") changed the entries in effect");
  for (const Client& c : clients_) clients::bury_client(c.cid, util::now_seconds());
  fuzz::check_bookkeeping("burying every client");
  // Everything made for the input is freed with it, so that a leak shows.
  reset_state();
  logging::log_init();
  server_reset();
  return 0;
}
