// Fuzz target: the request path, one datagram after another, on a server
// state that starts afresh for every input.
//
// An input is a settings byte and then a sequence of datagrams:
//
//   byte 0     settings: bits 0-3 the message level (0 reads as 3, above 9 as
//              9); bit 4 a 30-second initialization period (else none); bit 5
//              the reservation file is changed under the server, so that the
//              first check that is due reloads it while tokens are held; bit 6
//              Debugging on (the log flushed after every line).
//   then, for each datagram:
//     1 byte   bits 0-2: the sender (kSenders in dispatch_input.h); bits 3-7:
//              how far the clock moves on before the datagram arrives
//              (kClockSteps)
//     2 bytes  the datagram's length, most significant byte first; above 512
//              reads as 512
//     payload  that many bytes (fewer when the input ends there), the rest of
//              the 512 zero, as a short datagram arrives
//
// At most kMaxDatagrams are taken. Each goes the way the receive loop sends
// it: the periodic jobs, then dispatch::process_packet from its source
// address, then the token bookkeeping check a debug server runs after every
// packet. Replies and PINGs go to a socket nobody reads; the log goes to a
// file in the scratch directory that each input empties. A DIE ends the
// input as it would end the server.
//
// The server it talks to: this host is fuzzhost (127.0.0.9; 127.0.0.1 is
// localhost and stands for it) in a group with lic2 (127.0.0.6) and lic3
// (127.0.0.7) for the mesher pack, so that it is the master once either is up, with the packs and
// reservations below, AdminHosts 127.0.0.5, and two data directories (the second holds a file named
// prefs). TLMD_FUZZ_TRACE=1 prints each datagram and the status letters of its replies, to check
// seeds by.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "datastore/datastore.h"
#include "dispatch/dispatch.h"
#include "dispatch_input.h"
#include "fuzz_env.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "net/protocol.h"
#include "policy/ipaccept.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "tlmd/tlmd.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::fuzz {
namespace {

constexpr time_t kStart = 1700000000;
constexpr long kLogLimit = 256 * 1024;

constexpr char kPacks[] =
    "# Ten solver tokens, logged past eight; five more in a second pack.\n"
    "PACK solver 1 0x100 10 softlimit=8 alias=slv vendordata=0502\n"
    "PACK solver 2 0x200 5 vendordata=0403\n"
    "PACK viewer 3.1 7 U\n"
    "PACK mesher 4 1 3 servers=fuzzhost,lic2,lic3\n"
    "PACK tiny 5 1 1\n";

// The file loaded at start-up, and the one that replaces it (settings bit 5).
constexpr char kResv1[] =
    "solver:design:alice,bob:2:600\n"
    "solver:build:carol,@127.1.*.*:1\n"
    "viewer:lab:@lab1 @lab2:E\n"
    "tiny:ops::1\n"
    "%IPACCEPT 127.0-1.*.*\n";
constexpr char kResv2[] =
    "slv:design:alice:4:60\n"
    "solver:ops:@127.0.0.3,dave:E\n"
    "mesher:all::2\n"
    "%IPACCEPT 127.*.*.*\n"
    "%SERVER lic3\n";

struct Fixture {
  Server base;  // the settings and identity every input starts from
  std::string resv2;
  std::string data_dir;
  int sock = -1;
  bool trace = false;
};
Fixture fx;

bool server_ended = false;
void end_server(const char*) { server_ended = true; }

// The server as start-up leaves it, before the first datagram.
void start_server(uint8_t settings) {
  service_reset();
  server = fx.base;
  int level = settings & 0x0F;
  util::set_test_clock(kStart);
  server.start_time = kStart;
  server.init_period = (settings & kInitPeriod) != 0 ? 30 : 0;
  server.debug_flush = (settings & kDebugging) != 0;
  // Start-up's own lines are left out (its dumps at levels 8 and 9 would
  // cost more than the input): the log starts at the input's level after it.
  fresh_log(server.log_file, 1);
  if (!clients::create_client_table()) finding("Set-up", "no client table");
  policy::set_admin_hosts(server.admin_hosts.c_str(), server.my_addr);
  datastore::set_data_dirs(server.data_dirs.c_str());
  redundancy::add_server(server.hostname.c_str(), nullptr, 0, 0);
  policy::loadResvFile(server.resource_file.c_str(), policy::resv_file);
  if (policy::resv_file.status != policy::kResvLoaded) finding("Set-up", "reservation file");
  redundancy::remember_names();
  bool packs = catalogue::load_packs();
  redundancy::forget_names();
  if (!packs) finding("Set-up", "pack file");
  redundancy::update_pack_masters();
  alloc::dole_out();
  alloc::relink_grants();
  if ((settings & kResvChanges) != 0) server.resource_file = fx.resv2;
  server.verbosity = level == 0 ? 3 : level > 9 ? 9 : level;
  net::queue_sends(fx.sock);
  server_ended = false;
}

// Buries every client, as the clean-up would in the end: every token they
// hold must come back, with the bookkeeping right and no slot left in use.
void bury_everyone() {
  time_t now = util::now_seconds();
  for (long cid = 1; cid < clients::client_table.size; ++cid)
    if (clients::client_table.rec[cid].state != clients::kFree) clients::bury_client(cid, now);
  check_bookkeeping("burying every client");
  for (const catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next)
    for (const catalogue::Pack* p = f->packs; p != nullptr; p = p->next)
      for (long i = 1; i < p->numslots; ++i)
        if (p->slots[i].share_count != 0)
          finding("Token left in use", std::string(p->name) + " slot " + std::to_string(i) +
                                           " after every client was buried");
}

// Frees everything start_server and the datagrams made, so that an input
// ends with as many blocks freed as allocated: what it leaks shows.
void stop_server() {
  logging::log_flush();
  reset_state();
  logging::log_init();
  server = Server{};
}

// Prints the status letters of the replies waiting in the sink (trace).
void trace_replies() {
  logging::log_flush();
  net::Packet_t reply;
  while (recv(fx.sock, reply.b, sizeof reply.b, MSG_DONTWAIT) > 0) {
    std::fprintf(stderr, "    reply '%c' to '%c' cid %.4s\n", reply.b[net::kOffCode],
                 reply.b[net::kOffMarker], reinterpret_cast<const char*>(reply.b + net::kOffCid));
  }
}

}  // namespace
}  // namespace tlmd::fuzz

using namespace tlmd;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Fixture& fx = fuzz::fx;
  unsetenv("TLMDEBUG");
  unsetenv("TLMD_EVENT_LOG");
  const char* trace = std::getenv("TLMD_FUZZ_TRACE");
  fx.trace = trace != nullptr && *trace == '1';
  std::string config = fuzz::scratch_path("config");
  mkdir(config.c_str(), 0700);
  setenv("TLMD_CONFIG_DIR", config.c_str(), 1);
  fuzz::write_text(config + "/Orva LM.ini", "[Orva LM]\nVerbosity=3\n");
  fx.data_dir = fuzz::scratch_path("data");
  std::string shared = fuzz::scratch_path("data2");
  mkdir(fx.data_dir.c_str(), 0700);
  mkdir(shared.c_str(), 0700);
  fuzz::write_text(shared + "/prefs.dat", "!<Tamo-License-Manager-Data>\nHDR: -\nlayout=wide");
  fuzz::write_text(fuzz::scratch_path("packs.txt"), fuzz::kPacks);
  fuzz::write_text(fuzz::scratch_path("resv1.txt"), fuzz::kResv1);
  fx.resv2 = fuzz::scratch_path("resv2.txt");
  fuzz::write_text(fx.resv2, fuzz::kResv2);
  // The second file must not look like the first to the reload check.
  timeval times[2] = {{fuzz::kStart - 1000, 0}, {fuzz::kStart - 1000, 0}};
  utimes(fx.resv2.c_str(), times);

  fx.sock = fuzz::sink_socket();
  server_reset();
  Server& b = fx.base;
  b.hostname = fuzz::kThisHost;
  b.progname = "ORVA LM";
  b.my_addr = net::addr_from(0x7F000009);
  b.localhost_addr = net::addr_from(0x7F000001);
  b.server_port = fuzz::sink_port();
  b.server_socket = fx.sock;
  b.server_pid = static_cast<unsigned long>(getpid());
  b.log_file = fuzz::scratch_path("tlmd.log");
  b.max_log_size = fuzz::kLogLimit;
  b.pack_file = fuzz::scratch_path("packs.txt");
  b.resource_file = fuzz::scratch_path("resv1.txt");
  b.admin_hosts = "127.0.0.5";
  b.data_dirs = fx.data_dir + ":" + shared;
  connect_layers();
  dispatch::dispatch_hooks.end_server = fuzz::end_server;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::Fixture& fx = fuzz::fx;
  fuzz::start_server(data[0]);
  size_t at = 1;
  bool wrote_data = false;
  for (int n = 1;
       n <= fuzz::kMaxDatagrams && at + fuzz::kDatagramHead <= size && !fuzz::server_ended; ++n) {
    uint8_t head = data[at];
    size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += fuzz::kDatagramHead;
    if (len > static_cast<size_t>(net::kPacketSize)) len = net::kPacketSize;
    if (len > size - at) len = size - at;
    net::Datagram d{};
    std::memcpy(d.pkt.b, data + at, len);
    at += len;
    d.length = static_cast<int>(len);
    d.source.sin_family = AF_INET;
    d.source.sin_addr.s_addr = htonl(fuzz::kSenders[head & 7]);
    d.source.sin_port = htons(static_cast<uint16_t>(fuzz::sink_port()));
    util::advance_test_clock(fuzz::kClockSteps[head >> 3]);
    if (d.pkt.b[net::kOffCode] == net::kPutData) wrote_data = true;
    if (fx.trace)
      std::fprintf(stderr, "#%d from %d at +%ld: '%c' seq %d cid %.4s\n", n, head & 7,
                   static_cast<long>(util::now_seconds() - fuzz::kStart), d.pkt.b[net::kOffCode],
                   d.pkt.b[net::kOffSequence],
                   reinterpret_cast<const char*>(d.pkt.b + net::kOffCid));

    // As the receive loop does it.
    redundancy::ping_peers(util::now_seconds());
    clients::bury_zombies();
    fuzz::set_sleep_moves_clock(true);
    dispatch::process_packet(d.pkt, d.source, fx.sock);
    fuzz::set_sleep_moves_clock(false);
    fuzz::check_bookkeeping(("datagram " + std::to_string(n)).c_str());
    if (fx.trace) fuzz::trace_replies();
    // The end of a batch: its replies leave, then its log lines.
    if (n % net::kBatchMax == 0) logging::log_flush();
  }
  if (!fuzz::server_ended) fuzz::bury_everyone();
  fuzz::stop_server();
  if (wrote_data) fuzz::empty_dir(fx.data_dir);
  return 0;
}
