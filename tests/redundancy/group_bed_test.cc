// Server groups on separate hosts: real servers, each in its own network
// namespace with its own address and host name, pinging each other on one
// port; the test talks to them from a client host of the same bed.
//
// Host i is at 10.213.0.(10+i): of any set of hosts, the highest-numbered one
// has the highest address and is the master when a quorum is up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tlm.h"
#include "net/addr.h"
#include "net/packet.h"
#include "support/e2e.h"
#include "support/netbed.h"
#include "support/proto.h"
#include "util/keyfile.h"

namespace tlmd::testing {
namespace {

using namespace std::chrono_literals;
using net::Packet_t;

// Initialization period of every server of these tests, in seconds.
constexpr int kInitPeriod = 3;

// Word 0 of host i's address: what replies carry as binary(4).
uint32_t host_word(int i) { return 0x0AD5000Au + static_cast<uint32_t>(i); }

char status(const Packet_t& p) { return static_cast<char>(p.b[net::kOffCode]); }

// Opens f on host's address and the servers' port, as a server there would
// be, aimed at target's server: what a forger on host sends from, and where
// anything a server sends to host arrives, a reply or a PING.
bool forger_open(ProtoClient* f, int host, int target) {
  int sock = socket_in_netns(bed_ns(host));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kBedPort);
  if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(sock);
    sock = -1;
  }
  return client_attach(f, sock, bed_addr(target), kBedPort);
}

class GroupTest : public NetBedTest {
 protected:
  void TearDown() override {
    for (int i = 1; i <= kBedMaxHosts; ++i) {
      if (started_[i] && HasFailure())
        std::cerr << "--- log of " << bed_host(i) << ":\n" << read_file(srv_[i].log);
    }
  }
  // Starts the server of host i granting packs (pack-file text), at
  // verbosity 8, with the given extra INI lines.
  void start(int i, const std::string& packs, std::vector<std::string> ini = {}) {
    write_file(srv_[i].dir.file("packs.txt"), packs);
    ini.insert(ini.begin(), {"StartTime=" + std::to_string(kInitPeriod), "Verbosity=8",
                             "PackFile=" + srv_[i].dir.file("packs.txt")});
    ASSERT_TRUE(start_bed_server(&srv_[i], i, ini)) << read_file(srv_[i].proc.stderr_path);
    started_[i] = true;
  }
  // Starts hosts in order, each granting pack f of 5 tokens served by the
  // listed ones, and waits until each has heard from the others. With keyed
  // set every server has the same group key.
  void start_group(std::initializer_list<int> hosts, std::initializer_list<int> listed,
                   bool keyed = false) {
    std::string packs = "PACK f 1 1 5 servers=" + pack_servers(listed) + "\n";
    util::Secret key = util::random_key(util::kAuthKeyBytes);
    for (int i : hosts) {
      std::vector<std::string> ini;
      if (keyed) {
        std::string why;
        ASSERT_TRUE(util::write_key_file(srv_[i].dir.file("group.key"), key, &why)) << why;
        ini.push_back("GroupKeyFile=" + srv_[i].dir.file("group.key"));
      }
      ASSERT_NO_FATAL_FAILURE(start(i, packs, ini));
    }
    for (int i : hosts) {
      for (int j : hosts) {
        if (i == j) continue;
        ASSERT_TRUE(logged(i, "Peer UP: \"" + bed_host(j) + "\"", 5s)) << i << " heard " << j;
      }
    }
  }
  bool logged(int i, const std::string& text, std::chrono::milliseconds wait = 2s) {
    return wait_for_text(srv_[i].log, text, wait);
  }
  // Registers c with host i's server, naming feature when it is not empty.
  char join(ProtoClient* c, int i, const std::string& feature = "", Packet_t* reply = nullptr) {
    EXPECT_TRUE(bed_client_open(c, i));
    c->handle = static_cast<uint16_t>(++handles_);
    return client_init(c, reply, feature);
  }
  // A request of code naming feature, and its reply.
  Packet_t ask(ProtoClient* c, char code, const std::string& feature) {
    Packet_t req = request(c, code);
    put_feature(&req, feature);
    Packet_t reply{};
    EXPECT_TRUE(transact(c, req, &reply));
    return reply;
  }
  Packet_t get(ProtoClient* c, const std::string& feature = "f") {
    return ask(c, net::kGetLicense, feature);
  }
  // GETLICENSE again while the server says to wait for its initialization
  // period; the first other answer.
  Packet_t get_after_wait(ProtoClient* c, const std::string& feature = "f") {
    // A server that has just become master of a group also waits a PING
    // interval (and a second) before it grants new tokens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kInitPeriod + 16);
    Packet_t r = get(c, feature);
    while (status(r) == net::kStWait && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      r = get(c, feature);
    }
    return r;
  }
  Packet_t whereru(ProtoClient* c, const std::string& feature = "") {
    return ask(c, net::kWhereRU, feature);
  }
  // The count of dropped PINGs in the STATS of c's server.
  uint64_t dropped_pings(ProtoClient* c) {
    Packet_t req = request(c, net::kStats);
    put_arg_hex(&req, net::kStatsPageServer);
    Packet_t reply{};
    EXPECT_TRUE(transact(c, req, &reply));
    for (int k = 0; k < reply.b[net::kOffStatsCount]; ++k) {
      const unsigned char* e = reply.b + net::kOffStatsEntries + k * net::kLenStatsEntry;
      if (e[0] == static_cast<unsigned char>(net::kStatDropPing))
        return net::le_get64(e + net::kLenStatsKey);
    }
    ADD_FAILURE() << "no count of dropped PINGs";
    return 0;
  }
  // Sends c's ALIVE once a second while it is answered 'K', for at most
  // limit; the last answer.
  Packet_t alive_until_refused(ProtoClient* c, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Packet_t alive{};
    do {
      std::this_thread::sleep_for(1s);
      alive = ask(c, net::kAlive, "");
    } while (status(alive) == net::kStOk && std::chrono::steady_clock::now() < deadline);
    return alive;
  }
  // Sends requests to host i, one a second, until its log shows text in a
  // line written after the call, or the time is up: the status check runs
  // only when requests arrive. (The election's lines of the group's start,
  // when peers come up one by one, do not count.)
  bool drive_until(ProtoClient* c, int i, const std::string& text, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t from = read_file(srv_[i].log).size();
    auto seen = [&] {
      std::string log = read_file(srv_[i].log);
      return log.size() > from && log.find(text, from) != std::string::npos;
    };
    while (!seen()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      whereru(c);
      std::this_thread::sleep_for(1s);
    }
    return true;
  }

  TestServer srv_[kBedMaxHosts + 1];
  bool started_[kBedMaxHosts + 1] = {};
  int handles_ = 0;
};

TEST_F(GroupTest, LoneServerIsItsOwnMaster) {
  ASSERT_NO_FATAL_FAILURE(start(1, "PACK f 1 1 5\n"));
  ProtoClient c;
  ASSERT_EQ(join(&c, 1), 'K');
  EXPECT_EQ(status(get_after_wait(&c)), net::kStOk);
  Packet_t r = whereru(&c);
  EXPECT_EQ(status(r), net::kStHere);
  EXPECT_EQ(r.b[net::kOffStatus2], 'L');
  EXPECT_EQ(r.b[net::kOffMasterFlag], 0) << "this server is master";
  EXPECT_EQ(net::le_get(r.b + 414, 2), 1u);
  EXPECT_EQ(reply_text(r, net::kOffHost, net::kLenHost), bed_host(1));
  EXPECT_FALSE(logged(1, "RESET WRMD_STARTED", 0ms));
  EXPECT_FALSE(logged(1, "Server of", 0ms)) << "its own letter never changes";
}

// The highest address is master; the shadows send clients there.
TEST_F(GroupTest, ThreeServersElectTheHighest) {
  ASSERT_NO_FATAL_FAILURE(start_group({1, 2, 3}, {1, 2, 3}));
  ProtoClient shadow, master;
  ASSERT_EQ(join(&shadow, 1), 'K');
  ASSERT_EQ(join(&master, 3), 'K');
  EXPECT_TRUE(logged(3, "Master Server of 3"));
  EXPECT_TRUE(logged(1, "Shadow Server of 3"));

  EXPECT_EQ(status(get_after_wait(&shadow)), net::kStNotMaster);
  EXPECT_TRUE(logged(1, "Server not master (tlmd-h1/S tlmd-h2/S tlmd-h3/M)"));
  EXPECT_EQ(status(get_after_wait(&master)), net::kStOk);

  Packet_t w = whereru(&shadow);
  EXPECT_EQ(w.b[net::kOffMasterFlag], 'm');
  EXPECT_EQ(net::le_get(w.b + 414, 2), 3u);
  w = whereru(&shadow, "f");
  EXPECT_EQ(w.b[net::kOffStatus2], 'F') << "tokens are free, but not here";
  EXPECT_EQ(w.b[net::kOffMasterFlag], 'm');
  w = whereru(&master, "f");
  EXPECT_EQ(w.b[net::kOffStatus2], 'L');
  EXPECT_EQ(w.b[net::kOffMasterFlag], 0);
  EXPECT_EQ(reply_hex(w, net::kOffArg, net::kLenArg), 4);

  // An INIT for f at a shadow is sent to the master, and registers nothing.
  ProtoClient moved;
  Packet_t t;
  ASSERT_EQ(join(&moved, 2, "f", &t), net::kStTransfer);
  EXPECT_EQ(net::le_get(t.b + net::kOffMessage, 4), host_word(3));
  EXPECT_TRUE(logged(2, "Transfer to MASTER " + bed_addr(3)));
  // Without a feature it registers there, and learns the group.
  Packet_t i;
  ASSERT_EQ(join(&moved, 2, "", &i), net::kStOk);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(net::le_get(i.b + net::kOffMessage + 4 * k, 4), host_word(3 - k)) << k;
  EXPECT_EQ(net::le_get(i.b + net::kOffMessage + 12, 4), 0u);
}

// The master dies: the next highest takes over within seconds, carries the
// books on and grants at once. Then the third dies too, and the one left
// has no quorum: it grants nothing and gives its tokens up.
TEST_F(GroupTest, MasterFailsOverAndQuorumIsLost) {
  ASSERT_NO_FATAL_FAILURE(start_group({1, 2, 3}, {1, 2, 3}));
  ProtoClient a, b, c;
  ASSERT_EQ(join(&a, 3), 'K');
  ASSERT_EQ(status(get_after_wait(&a)), net::kStOk);
  ASSERT_EQ(join(&b, 2), 'K');
  ASSERT_EQ(join(&c, 1), 'K');
  EXPECT_EQ(status(get_after_wait(&b)), net::kStNotMaster);

  kill(srv_[3].proc.pid, SIGKILL);
  ASSERT_EQ(wait_exit(&srv_[3].proc, 5s), 128 + SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(drive_until(&b, 2, "Master Server of 3", 50s));
  auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed);
  RecordProperty("takeover_seconds", static_cast<int>(took.count()));
  EXPECT_LE(took, 45s);
  EXPECT_TRUE(logged(2, "tlmd-h3 lastping="));
  EXPECT_TRUE(logged(2, "*** DEAD DOG ***"));
  // It carries the old master's books on: a's token is in use there, and a
  // newcomer is served at once, with no initialization period. (b, a
  // session of h2's own, may have ended: the books taken over may hold its
  // CID.)
  EXPECT_TRUE(wait_for_text(srv_[2].log, "Took over the books of " + bed_addr(3), 20s));
  ProtoClient d;
  ASSERT_EQ(join(&d, 2), 'K');
  EXPECT_EQ(status(get(&d)), net::kStOk) << "no initialization period";
  // h1 finds h3 dead too, and sends clients to h2 now.
  ASSERT_TRUE(drive_until(&c, 1, "*** DEAD DOG ***", 20s));
  ProtoClient moved;
  Packet_t t;
  ASSERT_EQ(join(&moved, 1, "f", &t), net::kStTransfer);
  EXPECT_EQ(net::le_get(t.b + net::kOffMessage, 4), host_word(2));

  // Only h2 is left: 1 of 3 is no quorum.
  kill(srv_[1].proc.pid, SIGKILL);
  ASSERT_EQ(wait_exit(&srv_[1].proc, 5s), 128 + SIGKILL);
  // With no quorum h2 gives d's token up (h1 followed its books: a majority
  // elsewhere would carry them on), and d is told to take it to a master.
  // (The ALIVE that meets the loss may still be told 'M', no master.)
  Packet_t alive = alive_until_refused(&d, 50s);
  EXPECT_TRUE(status(alive) == net::kStNotMaster || status(alive) == net::kStNoMaster)
      << status(alive);
  EXPECT_EQ(reply_text(alive, net::kOffFeature, net::kLenFeature), "f");
  EXPECT_TRUE(wait_for_text(srv_[2].log, "Giving up the tokens: no quorum", 5s));
  ProtoClient e;
  ASSERT_EQ(join(&e, 2), 'K');
  EXPECT_EQ(status(get(&e)), net::kStNoMaster);
  EXPECT_TRUE(logged(2, "Not enough servers active (tlmd-h1/D tlmd-h2/U tlmd-h3/D)"));
  EXPECT_EQ(whereru(&b).b[net::kOffMasterFlag], 'M');
}

// A higher server joining takes the pack over: a client holding a token at
// the old master is told 'm' at its next ALIVE and its tokens are freed.
TEST_F(GroupTest, HigherServerJoiningTakesOver) {
  ASSERT_NO_FATAL_FAILURE(start_group({1, 2}, {1, 2, 3}));
  ProtoClient c;
  ASSERT_EQ(join(&c, 2), 'K');
  ASSERT_EQ(status(get_after_wait(&c)), net::kStOk) << "2 of 3: h2 is master";
  ASSERT_NO_FATAL_FAILURE(start(3, "PACK f 1 1 5 servers=" + pack_servers({1, 2, 3}) + "\n"));
  ASSERT_TRUE(logged(2, "Peer UP: \"tlmd-h3\"", 5s));
  Packet_t alive = alive_until_refused(&c, 15s);
  EXPECT_EQ(status(alive), net::kStNotMaster);
  EXPECT_TRUE(logged(2, "No longer valid master"));
  EXPECT_TRUE(logged(2, "Disconnected"));
  EXPECT_EQ(status(get(&c)), net::kStError) << "the client was released";
}

TEST_F(GroupTest, OnlyOneOfThreeUpHasNoMaster) {
  ASSERT_NO_FATAL_FAILURE(start(1, "PACK f 1 1 5 servers=" + pack_servers({1, 2, 3}) + "\n"));
  ProtoClient c;
  Packet_t i;
  ASSERT_EQ(join(&c, 1, "f", &i), net::kStOk) << "no master: the INIT is not transferred";
  EXPECT_EQ(i.b[net::kOffStatus2], 'L');
  EXPECT_EQ(status(get_after_wait(&c)), net::kStNoMaster);
  EXPECT_TRUE(logged(1, "Not enough servers active (tlmd-h1/U tlmd-h2/D tlmd-h3/D)"));
  Packet_t w = whereru(&c);
  EXPECT_EQ(w.b[net::kOffMasterFlag], 'M');
  w = whereru(&c, "f");
  EXPECT_EQ(w.b[net::kOffStatus2], 'L');
  EXPECT_EQ(w.b[net::kOffMasterFlag], 'M');
}

// A server list naming a host that does not resolve: the election looks only
// at the servers before it, so h1 alone is master although h2 and h3 are
// down.
TEST_F(GroupTest, UnresolvableServerEndsTheList) {
  ASSERT_NO_FATAL_FAILURE(start(1,
                                "PACK f 1 1 5 servers=tlmd-h1,nosuchhost.invalid,tlmd-h2,tlmd-h3\n"
                                "PACK g 1 1 5 servers=tlmd-h1,tlmd-h2,tlmd-h3\n",
                                {}));
  EXPECT_TRUE(logged(1, "Peer \"nosuchhost.invalid\" unknown"));
  ProtoClient c;
  ASSERT_EQ(join(&c, 1), 'K');
  EXPECT_EQ(status(get_after_wait(&c, "f")), net::kStOk);
  EXPECT_TRUE(logged(1, "find_master: up=1/1 top=tlmd-h1"));
  EXPECT_EQ(status(get(&c, "g")), net::kStNoMaster) << "the same servers, listed whole";
}

// A server that knows no peer but takes PINGs from unknown servers
// (AcceptUnknownPeers) hears a PING from one: the newcomer is entered (down
// until its next PING, which follows at once), comes up and, being higher,
// is master. A server whose filter refuses the peer never hears it.
TEST_F(GroupTest, PingFromAnUnknownServer) {
  ASSERT_NO_FATAL_FAILURE(start(1, "PACK f 1 1 5\n", {"AcceptUnknownPeers=1"}));
  write_file(srv_[3].dir.file("r"), "%IPACCEPT " + bed_client_addr() + "\n");
  ASSERT_NO_FATAL_FAILURE(start(3, "PACK f 1 1 5\n", {"ResourceFile=" + srv_[3].dir.file("r")}));
  ASSERT_NO_FATAL_FAILURE(start(2, "PACK f 1 1 5 servers=tlmd-h1,tlmd-h2,tlmd-h3\n"));
  ASSERT_TRUE(logged(1, "Peer entered: \"tlmd-h2\" -  " + bed_addr(2)));
  ProtoClient c, c3;
  ASSERT_EQ(join(&c, 1), 'K');
  EXPECT_EQ(net::le_get(whereru(&c).b + 414, 2), 2u) << "h2 counts in the group";
  ASSERT_TRUE(logged(1, "Peer UP: \"tlmd-h2\"", 15s)) << "its second PING";
  ASSERT_TRUE(logged(1, "Shadow Server of 2"))
      << "the status check runs at the PING that finds h2 up";
  EXPECT_EQ(whereru(&c).b[net::kOffMasterFlag], 'm');

  ASSERT_EQ(join(&c3, 3), 'K');
  EXPECT_EQ(net::le_get(whereru(&c3).b + 414, 2), 1u) << "h2's PINGs were refused";
  EXPECT_TRUE(logged(3, "Packet rejected by IPACCEPT"));
  EXPECT_FALSE(logged(3, "tlmd-h2", 0ms));
}

// PINGs from a host that no configuration names, announcing a higher server:
// a lone server stays its own master, enters nothing, answers nothing and
// never pings the forger, and counts and reports the drops.
TEST_F(GroupTest, ForgedPingsFromAnUnlistedHostChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(start(1, "PACK f 1 1 5\n"));
  ProtoClient c, forger;
  ASSERT_EQ(join(&c, 1), 'K');
  ASSERT_TRUE(forger_open(&forger, 4, 1));
  for (int k = 0; k < 3; ++k) {
    Packet_t ping = ping_packet(bed_host(4));
    ASSERT_TRUE(send_raw(&forger, ping.b, sizeof ping.b));
    std::this_thread::sleep_for(200ms);
  }
  Packet_t w = whereru(&c);
  EXPECT_EQ(w.b[net::kOffMasterFlag], 0) << "still its own master";
  EXPECT_EQ(net::le_get(w.b + net::kOffPeerCount, net::kLenPeerCount), 1u);
  EXPECT_EQ(dropped_pings(&c), 3u);
  EXPECT_TRUE(logged(1, "PING from " + bed_addr(4) + " dropped: not a configured peer"));
  // A PING cycle and more: nothing reaches the forger's host.
  Packet_t got{};
  EXPECT_FALSE(receive_any(&forger, &got, 11000)) << "the server sent to the forger";
  EXPECT_FALSE(logged(1, bed_host(4), 0ms));
  EXPECT_EQ(status(get_after_wait(&c)), net::kStOk);
}

// A group with a group key on every server elects its master and serves.
// Unsigned PINGs from a host its server lists but where no server runs are
// dropped everywhere: that host never comes up, so it neither takes the
// master role (it has the highest address) nor counts in the quorum.
TEST_F(GroupTest, KeyedGroupElectsAndServesAndDropsUnsignedPings) {
  ASSERT_NO_FATAL_FAILURE(start_group({1, 2, 3}, {1, 2, 3, 5}, true));
  ProtoClient forger;
  ASSERT_TRUE(forger_open(&forger, 5, 1));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(client_attach(&forger, forger.sock, bed_addr(i), kBedPort));
    for (int k = 0; k < 2; ++k) {
      Packet_t ping = ping_packet(bed_host(5));
      ASSERT_TRUE(send_raw(&forger, ping.b, sizeof ping.b));
    }
  }
  ProtoClient master, shadow, moved;
  ASSERT_EQ(join(&master, 3), 'K');
  ASSERT_EQ(join(&shadow, 1), 'K');
  EXPECT_EQ(status(get_after_wait(&master)), net::kStOk);
  EXPECT_EQ(status(get_after_wait(&shadow)), net::kStNotMaster);
  EXPECT_TRUE(logged(1, "Server not master (tlmd-h1/S tlmd-h2/S tlmd-h3/M tlmd-h5/S)"));
  Packet_t t;
  ASSERT_EQ(join(&moved, 2, "f", &t), net::kStTransfer);
  EXPECT_EQ(net::le_get(t.b + net::kOffMessage, 4), host_word(3));
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(bed_host(i));
    EXPECT_TRUE(logged(i, "PING from " + bed_addr(5) + " dropped: not signed with the group key"));
    EXPECT_FALSE(logged(i, "Peer UP: \"" + bed_host(5), 0ms));
    for (int j = 1; j <= 3; ++j)
      EXPECT_FALSE(logged(i, "PING from " + bed_addr(j) + " dropped", 0ms)) << "from " << j;
  }
  EXPECT_EQ(dropped_pings(&master), 2u);
}

// A client of the library holding tokens at the master follows the group when
// the master dies: it finds the new master and gets its tokens back there.
TEST_F(GroupTest, LibraryClientMovesToTheNewMasterWithItsTokens) {
  ASSERT_NO_FATAL_FAILURE(start_group({1, 2, 3}, {1, 2, 3}));
  InNetns client_host(bed_client_ns());
  ASSERT_TRUE(client_host.ok);
  std::mutex lost_mutex;
  std::vector<tlm::LostGrant> lost;
  tlm::Options o;
  o.servers = {bed_addr(1), bed_addr(2), bed_addr(3)};
  o.timeout_ms = 300;
  o.tries = 3;
  o.keepalive_secs = 2;
  o.on_lost = [&](const tlm::LostGrant& g) {
    std::lock_guard<std::mutex> hold(lost_mutex);
    lost.push_back(g);
  };
  tlm::Connection conn(o);
  ASSERT_EQ(conn.open("f"), tlm::kOk);
  EXPECT_EQ(conn.server(), bed_addr(3) + ":" + std::to_string(kBedPort)) << "sent to the master";
  tlm::CheckoutRequest want;
  want.feature = "f";
  want.tokens = 2;
  ASSERT_EQ(conn.checkout(want), tlm::kOk);

  kill(srv_[3].proc.pid, SIGKILL);
  ASSERT_EQ(wait_exit(&srv_[3].proc, 5s), 128 + SIGKILL);
  // The keep-alive thread notices, and asks the others until one is master.
  tlm::Options watch_options;
  watch_options.servers = {bed_addr(2)};
  watch_options.keepalive_thread = false;
  watch_options.timeout_ms = 300;
  tlm::Connection watch(watch_options);
  ASSERT_EQ(watch.open(), tlm::kOk);
  std::vector<tlm::UserRecord> holders;
  auto deadline = std::chrono::steady_clock::now() + 70s;
  while (std::chrono::steady_clock::now() < deadline) {
    holders.clear();
    if (watch.users("f", &holders) == tlm::kOk && !holders.empty()) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(holders.size(), 1u) << "the client's tokens are held at h2";
  EXPECT_EQ(holders[0].tokens, 2);
  // h2 carried the books on: the grant is listed there before the client
  // has moved, which its next keep-alive does, with the same session.
  EXPECT_TRUE(logged(2, "Took over the books of " + bed_addr(3)));
  const std::string h2 = bed_addr(2) + ":" + std::to_string(kBedPort);
  while (conn.server() != h2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(conn.server(), h2);
  std::lock_guard<std::mutex> hold(lost_mutex);
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(conn.checkin("f"), tlm::kOk);
}

}  // namespace
}  // namespace tlmd::testing
