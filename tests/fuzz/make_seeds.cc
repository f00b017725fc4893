// Writes the seed inputs of the dispatch fuzz target: valid sessions in its
// input format (dispatch_input.h), one file each, into the directory named:
//
//   fuzz_make_seeds DIR
//
// Each seed is a short conversation with the fuzz target's server (its
// packs, reservations and senders are in dispatch_fuzz.cc): registration
// and goodbye, grants and returns, the wait queue, holds and zombies, the
// administrative requests, DIE, the data store, the information queries,
// PINGs of a peer, and the screening steps. Clients get the lowest free CID
// at INIT, so a seed knows each client's CID from the order of its INITs.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dispatch_input.h"
#include "net/packet.h"
#include "net/protocol.h"

namespace {

using tlmd::net::Packet_t;
namespace net = tlmd::net;
namespace fuzz = tlmd::fuzz;

// Only INIT order ties a client to its CID: init() stores the CID the seed expects the server to
// give, and request() then copies cid, handle, pid and names into every later packet. No reply is
// ever read, so a wrong expectation shows up only as requests carrying the wrong CID.
struct Client {
  int sender;  // index of kSenders
  int32_t pid;
  std::string user;
  std::string host;
  long cid = 0;
  uint16_t handle = 1;
  unsigned char seq = 0;
  std::string display = "";
};

// The settings byte is always bytes[0], and send() appends datagrams behind it in the order they
// are to arrive. The name becomes the file name in main, so two seeds with the same name would
// leave one file.
struct Seed {
  std::string name;
  std::vector<uint8_t> bytes;
  Seed(std::string n, uint8_t settings = 9) : name(std::move(n)), bytes{settings} {}
};

std::vector<Seed> seeds;

// The index of kClockSteps that moves the clock by secs.
int step_for(time_t secs) {
  // The search stops at 32 steps because send() has five bits for the index.
  for (int i = 0; i < 32; ++i)
    if (fuzz::kClockSteps[i] == secs) return i;
  // Ending here keeps a seed from being stored with a different delay than it was written for.
  // make_seeds() finishes before main opens a file, so nothing has been written yet.
  std::fprintf(stderr, "no clock step of %ld s\n", static_cast<long>(secs));
  std::exit(1);
}

// Each call uses up one sequence number of the client, even if the packet is never sent. To repeat
// a request exactly, send the same packet twice instead of building it again.
Packet_t request(Client& c, char code) {
  // The number wraps from 255 to 1, so 0 is never used.
  c.seq = static_cast<unsigned char>(c.seq == 255 ? 1 : c.seq + 1);
  // Fields not set below must stay zero, since send() cuts the packet after its last nonzero byte.
  Packet_t p{};
  p.b[net::kOffVersion] = net::kVersionCurrent;
  p.b[net::kOffSequence] = c.seq;
  p.b[net::kOffCode] = static_cast<unsigned char>(code);
  net::le_put(p.b + net::kOffHandle, c.handle, net::kLenHandle);
  net::field_put(p.b + net::kOffUser, c.user.c_str(), net::kLenUser);
  net::field_put(p.b + net::kOffHost, c.host.c_str(), net::kLenHost);
  net::hex_put(p.b + net::kOffCid, c.cid, net::kLenCid);
  net::hex_put(p.b + net::kOffPid, c.pid, net::kLenPid);
  net::field_put(p.b + net::kOffDisplay, c.display.c_str(), net::kLenDisplay);
  return p;
}

void feature(Packet_t* p, const char* name) {
  net::field_put(p->b + net::kOffFeature, name, net::kLenFeature);
}
void arg(Packet_t* p, long value) { net::hex_put(p->b + net::kOffArg, value, net::kLenArg); }
void message(Packet_t* p, const char* text) {
  net::field_put(p->b + net::kOffMessage, text, net::kLenMessage);
}

// Appends a datagram from sender, after the clock moved on by secs; the
// trailing zero bytes are left out (the target fills them in).
void send(Seed& s, int sender, const Packet_t& p, time_t secs = 0) {
  // Only the zeros at the end are dropped; those between fields stay. An all-zero packet would
  // give length 0 and no body.
  int len = net::kPacketSize;
  while (len > 0 && p.b[len - 1] == 0) --len;
  // The sender takes the low three bits, so it must be 0 to 7, and the clock step the five above:
  // sender 2 with step index 4 gives 2 | 32 = 34.
  s.bytes.push_back(static_cast<uint8_t>(sender | step_for(secs) << 3));
  // The length goes high byte first: 300 is stored as 1, 44.
  s.bytes.push_back(static_cast<uint8_t>(len >> 8));
  s.bytes.push_back(static_cast<uint8_t>(len & 0xFF));
  s.bytes.insert(s.bytes.end(), p.b, p.b + len);
}
void send(Seed& s, const Client& c, const Packet_t& p, time_t secs = 0) {
  send(s, c.sender, p, secs);
}

// The common requests of a session.
void init(Seed& s, Client& c, long cid, time_t secs = 0) {
  // The packet is built before cid is assigned, so the INIT carries whatever CID the client had
  // before, and only later requests carry the new one.
  Packet_t p = request(c, net::kInit);
  send(s, c, p, secs);
  c.cid = cid;
}
void simple(Seed& s, Client& c, char code, long value = 0, time_t secs = 0) {
  Packet_t p = request(c, code);
  // A value of 0 leaves the argument field as zero bytes, the same as a request without an
  // argument.
  if (value != 0) arg(&p, value);
  send(s, c, p, secs);
}
void getlicense(Seed& s, Client& c, const char* name, uint32_t flags = 0, uint32_t tokens = 1,
                time_t secs = 0) {
  Packet_t p = request(c, net::kGetLicense);
  feature(&p, name);
  // A single token is asked for without a count; any other number needs both the flag and the
  // count field. Asking for 3 sets kFlagTokens here and writes 3 below.
  if (tokens != 1) flags |= net::kFlagTokens;
  net::le_put(p.b + net::kOffFlags, flags, net::kLenFlags);
  if (tokens != 1) net::le_put(p.b + net::kOffTokens, tokens, net::kLenTokens);
  send(s, c, p, secs);
}
void give_back(Seed& s, Client& c, const char* name, time_t secs = 0) {
  Packet_t p = request(c, net::kReturn);
  feature(&p, name);
  send(s, c, p, secs);
}
void named(Seed& s, Client& c, char code, const char* name, long value = 0, time_t secs = 0) {
  Packet_t p = request(c, code);
  feature(&p, name);
  if (value != 0) arg(&p, value);
  send(s, c, p, secs);
}

void make_seeds() {
  // These clients are shared by all the blocks, so seq and cid carry over from one seed to the
  // next. Adding, removing or moving a block can therefore change the bytes of the seeds after it.
  Client alice{0, 1001, "alice", "ws1"};
  Client bob{2, 1002, "bob", "lab1"};
  Client carol{4, 1003, "carol", "ws2"};
  Client dave{3, 1004, "dave", "ws3"};
  Client admin{0, 1005, "root", "fuzzhost"};
  Client remote{5, 1006, "ops", "adm1"};
  Client outsider{7, 1007, "eve", "far"};

  {
    Seed s("session_init_alive_bye");
    init(s, alice, 1);
    simple(s, alice, net::kAlive, 0, 30);
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("grant_return");
    init(s, alice, 1);
    getlicense(s, alice, "solver");
    getlicense(s, alice, "viewer", 0, 3);
    give_back(s, alice, "solver", 5);
    give_back(s, alice, "viewer");
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("grant_alias_criteria");
    init(s, carol, 1);
    Packet_t p = request(carol, net::kGetLicense);
    feature(&p, "solver");
    // The criterion is written by hand: selector in byte 0, operator in byte 1, value from byte 2
    // on.
    unsigned char* c = p.b + net::kOffCriteria;
    c[0] = net::kCriterionVendor + 2;
    c[1] = net::kOpEqual;
    net::field_put(c + 2, "03", net::kLenCriterionValue);
    send(s, carol, p);
    getlicense(s, carol, "slv");
    simple(s, carol, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("queue_and_serve");
    init(s, alice, 1);
    init(s, bob, 2);
    getlicense(s, alice, "tiny");
    getlicense(s, bob, "tiny", net::kModeQueue);
    getlicense(s, bob, "tiny", net::kModePosition, 1, 10);
    give_back(s, alice, "tiny");
    // Bob asks again in queue mode once alice has returned her token, which lets him collect what
    // he waited for.
    getlicense(s, bob, "tiny", net::kModeQueue);
    simple(s, bob, net::kBye);
    // Alice has not queued for anything in this seed, so this withdraws a request that is not
    // waiting.
    getlicense(s, alice, "tiny", net::kWithdraw);
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("hold_after_bye");
    init(s, alice, 1);
    getlicense(s, alice, "solver");
    simple(s, alice, net::kSetHold, 120);
    simple(s, alice, net::kGetHold);
    simple(s, alice, net::kBye);
    // The copy is the same user on the same host with a new pid, starting its own sequence. Its
    // expected CID is 2, not 1, because 60 s after the BYE the first session's record is still
    // taken.
    Client again = alice;
    again.pid = 2001;
    again.seq = 0;
    init(s, again, 2, 60);
    getlicense(s, again, "solver");
    simple(s, again, net::kBye, 0, 600);
    seeds.push_back(s);
  }
  {
    Seed s("reserved_hold_expires");
    init(s, bob, 1);
    getlicense(s, bob, "solver", 0, 2);
    simple(s, bob, net::kSetHoldBy, 1);
    simple(s, bob, net::kGetHoldBy);
    simple(s, bob, net::kBye);
    // The clock moves 601 s past bob's BYE. Admin has sent no INIT in this or an earlier block, so
    // this request carries CID 0.
    simple(s, admin, net::kDump, 0, 601);
    seeds.push_back(s);
  }
  {
    Seed s("zombie_burial");
    init(s, alice, 1);
    simple(s, alice, net::kSetZombie, 200);
    getlicense(s, alice, "solver");
    // Dave's requests move the clock while alice is silent: they come 181 and 242 s after her last
    // one, either side of the 200 she set. Her own ALIVE follows at 252.
    init(s, dave, 2, 181);
    simple(s, dave, net::kAlive, 0, 61);
    simple(s, alice, net::kAlive, 0, 10);
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("alive_all_sessions");
    Client second = alice;
    second.handle = 2;
    init(s, alice, 1);
    init(s, second, 2);
    Packet_t p = request(alice, net::kAlive);
    // The all-sessions mark is a single raw byte, so it is stored directly and not through arg().
    p.b[net::kOffArg] = net::kAliveAllSessions;
    send(s, alice, p, 30);
    simple(s, second, net::kBye);
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("admin_requests");
    init(s, admin, 1);
    simple(s, admin, net::kGetVerbosity);
    simple(s, admin, net::kVerbose, 9);
    Packet_t p = request(admin, net::kLog);
    message(&p, "plain line");
    send(s, admin, p);
    p = request(admin, net::kLogWithDate);
    message(&p, "dated line");
    send(s, admin, p);
    p = request(admin, net::kLogWithDateUser);
    message(&p, "user line");
    send(s, admin, p);
    simple(s, admin, net::kMessage);
    simple(s, admin, net::kGetLogFile);
    simple(s, admin, net::kRelease);
    simple(s, admin, net::kDump);
    simple(s, admin, net::kZeroLog);
    simple(s, admin, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("admin_refused_and_admin_host");
    init(s, bob, 1);
    simple(s, bob, net::kDump);
    simple(s, bob, net::kVerbose, 2);
    simple(s, bob, net::kDie);
    // Remote is expected to get CID 2, which holds only if bob's DIE was refused and his session
    // still has CID 1.
    init(s, remote, 2);
    simple(s, remote, net::kDump);
    simple(s, remote, net::kVerbose, 9);
    seeds.push_back(s);
  }
  {
    Seed s("die");
    init(s, admin, 1);
    getlicense(s, admin, "solver");
    simple(s, admin, net::kDie);
    simple(s, admin, net::kAlive);
    seeds.push_back(s);
  }
  {
    Seed s("bury");
    init(s, alice, 1);
    init(s, bob, 2);
    getlicense(s, bob, "solver");
    init(s, admin, 3);
    // The argument 2 is bob's CID, from the INIT order above. His ALIVE and BYE then come from a
    // session already buried.
    simple(s, admin, net::kBury, 2);
    simple(s, bob, net::kAlive);
    simple(s, bob, net::kBye);
    simple(s, alice, net::kBury, 1);
    seeds.push_back(s);
  }
  {
    Seed s("data_store");
    init(s, alice, 1);
    Packet_t p = request(alice, net::kPutData);
    feature(&p, "notes");
    net::field_put(p.b + net::kOffData, "some text", net::kMaxPutData);
    send(s, alice, p);
    named(s, alice, net::kGetData, "notes");
    named(s, alice, net::kGetData, "prefs");
    // Assigning a fresh request clears the earlier data and flags, so nothing of the last packet
    // leaks into this one.
    p = request(alice, net::kPutData);
    feature(&p, "raw.txt");
    net::le_put(p.b + net::kOffDataFlags, net::kDataRaw, net::kLenDataFlags);
    net::field_put(p.b + net::kOffData, "raw", net::kMaxPutData);
    send(s, alice, p);
    named(s, alice, net::kGetData, "raw.txt");
    p = request(alice, net::kPutData);
    feature(&p, "notes");
    net::le_put(p.b + net::kOffDataFlags, net::kDataDelete, net::kLenDataFlags);
    send(s, alice, p);
    named(s, alice, net::kGetData, "notes");
    named(s, alice, net::kGetData, "../x");
    named(s, alice, net::kPutData, "a:b");
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("information");
    init(s, alice, 1);
    init(s, carol, 2);
    getlicense(s, alice, "solver");
    getlicense(s, carol, "solver", 0x20);  // shared
    named(s, alice, net::kUlist, "solver");
    named(s, alice, net::kUlist, "solver", 2);
    named(s, alice, net::kFeatureInfo, "solver");
    named(s, alice, net::kFeatureInfo, "", 2);
    Packet_t p = request(alice, net::kPackInfo);
    feature(&p, "viewer");
    // Here the pack is named by its own number and subnumber fields; the two requests after it put
    // a number in the argument instead.
    net::le_put(p.b + net::kOffReqPackNumber, 3, net::kLenPackNumber);
    net::le_put(p.b + net::kOffReqPackSubnumber, 1, net::kLenPackNumber);
    send(s, alice, p);
    named(s, alice, net::kPackInfo, "", 3);
    named(s, alice, net::kPackInfo, "solver", 2);
    named(s, alice, net::kWhereRU, "solver");
    for (long page = 0; page <= 4; ++page) named(s, alice, net::kStats, "", page);
    named(s, alice, net::kStats, "solver");
    named(s, alice, net::kStats, "nosuch");
    simple(s, alice, net::kBye);
    simple(s, carol, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("shared_grant");
    Client second = alice;
    second.pid = 3001;
    init(s, alice, 1);
    init(s, second, 2);
    // Both clients ask with the same sharing flags and differ only in pid. Alice returns first, so
    // the grant is given up by one sharer while the other still has it.
    getlicense(s, alice, "viewer", net::kFlagShared | net::kMaskUser | net::kMaskHost);
    getlicense(s, second, "viewer", net::kFlagShared | net::kMaskUser | net::kMaskHost);
    give_back(s, alice, "viewer");
    simple(s, second, net::kBye);
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("peer_group");
    init(s, alice, 1);
    getlicense(s, alice, "mesher");
    // A PING comes from a peer, not a client, so it is built without request() and its client
    // fields stay zero. The PINGs arrive at 1 and 43 s, and each is followed 11 s later by a
    // request for mesher.
    Packet_t ping{};
    ping.b[net::kOffVersion] = net::kVersionCurrent;
    ping.b[net::kOffCode] = net::kPing;
    net::field_put(ping.b + net::kOffPingName, "lic2", net::kLenPingName);
    send(s, 6, ping, 1);
    getlicense(s, alice, "mesher", 0, 1, 11);
    named(s, alice, net::kWhereRU, "mesher");
    send(s, 6, ping, 31);
    getlicense(s, alice, "mesher", 0, 1, 11);
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("init_period_reconnect", 9 | fuzz::kInitPeriod);
    init(s, alice, 1);
    getlicense(s, alice, "solver");
    Packet_t p = request(alice, net::kGetLicense);
    feature(&p, "solver");
    p.b[net::kOffMarker] = net::kMarkerRestore;
    send(s, alice, p);
    // Bob sends no INIT in this seed; his packet still carries CID 2 from the bury seed.
    simple(s, bob, net::kAlive);
    getlicense(s, alice, "solver", 0, 1, 31);
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("reservations_reload", 9 | fuzz::kResvChanges);
    init(s, alice, 1);
    init(s, dave, 2);
    getlicense(s, alice, "solver", 0, 2);
    getlicense(s, dave, "solver");
    getlicense(s, dave, "mesher", 0, 1, 11);
    getlicense(s, dave, "solver");
    simple(s, alice, net::kBye);
    simple(s, dave, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("repeated_request");
    init(s, alice, 1);
    Packet_t p = request(alice, net::kGetLicense);
    feature(&p, "solver");
    send(s, alice, p);
    // The same packet goes out again with its old sequence number. Calling getlicense() twice
    // would make two separate requests.
    send(s, alice, p, 1);
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("screening");
    Packet_t p = request(alice, net::kInit);
    p.b[net::kOffVersion] = 'A';
    send(s, alice, p);
    init(s, outsider, 1);
    p = request(alice, net::kDropped);
    send(s, alice, p);
    simple(s, alice, 'x');
    // Alice is also expected to get CID 1, so the outsider's INIT must not have taken it.
    init(s, alice, 1);
    simple(s, alice, 'x');
    // Copied after the INIT, this client has alice's CID and handle but a pid that does not match.
    Client wrong = alice;
    wrong.pid = 9;
    simple(s, wrong, net::kAlive);
    simple(s, wrong, net::kGetLicense);
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    // More grants than a new pack has slots: the slot array grows while
    // grants and set-aside slots point into it.
    Seed s("slots_grow", 3);
    init(s, alice, 1);
    init(s, bob, 2);
    getlicense(s, bob, "tiny");
    // Alice's wait and bob's grant are made before the loop, so both have to survive the growth;
    // bob's return afterwards puts them to use.
    getlicense(s, alice, "tiny", net::kModeQueue);
    for (int i = 0; i < 52; ++i) getlicense(s, alice, "viewer");
    give_back(s, bob, "tiny");
    give_back(s, alice, "viewer");
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    // More clients than the table's first 50 records: the table grows while
    // clients hold tokens and wait.
    Seed s("clients_grow", 3);
    init(s, alice, 1);
    getlicense(s, alice, "tiny");
    for (long cid = 2; cid <= 53; ++cid) {
      // CIDs 2 to 53 add 52 clients to alice, 53 in all. The sender cycles through 2 to 4 (CID 2
      // gives 4, CID 3 gives 2), and each pid is different.
      Client c{2 + static_cast<int>(cid % 3), static_cast<int32_t>(5000 + cid), "user", "host"};
      init(s, c, cid);
      // Only the last client queues, so its record lies past the first 50 when alice's return
      // serves the queue.
      if (cid == 53) getlicense(s, c, "tiny", net::kModeQueue);
    }
    give_back(s, alice, "tiny");
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
  {
    Seed s("low_verbosity_debugging", 1 | fuzz::kDebugging);
    init(s, alice, 1);
    getlicense(s, alice, "solver");
    getlicense(s, alice, "nosuch");
    simple(s, alice, net::kBye);
    seeds.push_back(s);
  }
}

}  // namespace

// The directory must exist already, as fopen does not create it; files of the same names are
// overwritten. Exit status is 2 for wrong usage and 1 for a failed write, which leaves the seeds
// written before it in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  make_seeds();
  for (const Seed& s : seeds) {
    std::string path = std::string(argv[1]) + "/" + s.name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is checked too, because buffered bytes may reach the disk only then and a full disk
    // would otherwise go unnoticed.
    if (f == nullptr || std::fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size() ||
        std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), argv[1]);
  return 0;
}
