// The receive loop's screening of every packet and the client sessions, seen
// from outside: a real server on its own port, raw requests from loopback
// clients, and the replies and log lines that come back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
using std::chrono::milliseconds;
constexpr milliseconds kLogWait{2000};
constexpr int kSilenceMs = 300;  // how long a dropped packet stays unanswered

// The first log line that holds text, or "".
std::string line_with(const std::string& path, const std::string& text) {
  for (const std::string& l : read_lines(path))
    if (l.find(text) != std::string::npos) return l;
  return "";
}

int count_lines_with(const std::string& path, const std::string& text) {
  int n = 0;
  for (const std::string& l : read_lines(path)) n += l.find(text) != std::string::npos;
  return n;
}

bool same_bytes(const Packet_t& a, const Packet_t& b) {
  return std::memcmp(a.b, b.b, sizeof a.b) == 0;
}

// A server with the given StartTime and Verbosity=9, and one client on 127.0.0.1.
class ServerTest : public ::testing::Test {
 protected:
  void start(const std::string& start_time = "0") {
    ASSERT_TRUE(start_test_server(&s, {"StartTime=" + start_time, "Verbosity=9"}))
        << read_file(s.proc.stderr_path);
    ASSERT_TRUE(client_open(&c, s.port));
  }
  // Sends p and checks that nothing comes back.
  void expect_dropped(const Packet_t& p) {
    ASSERT_TRUE(send_raw(&c, p.b, sizeof p.b));
    Packet_t r;
    EXPECT_FALSE(receive_any(&c, &r, kSilenceMs)) << "got status " << r.b[net::kOffCode];
  }
  void expect_log(const std::string& text) {
    EXPECT_TRUE(wait_for_text(s.log, text, kLogWait)) << "no \"" << text << "\" in\n"
                                                      << read_file(s.log);
  }
  // Waits until text is on n lines of the log.
  void expect_log_lines(const std::string& text, int n) {
    auto deadline = std::chrono::steady_clock::now() + kLogWait;
    while (count_lines_with(s.log, text) < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(count_lines_with(s.log, text), n) << read_file(s.log);
  }
  long server_pid_in(const Packet_t& r) { return reply_hex(r, net::kOffPid, net::kLenPid); }
  std::string pid_text() const { return std::to_string(c.pid); }

  TestServer s;
  ProtoClient c;
};

class SessionDispatch : public ServerTest {};
class SessionRepeat : public ServerTest {};
class SessionInit : public ServerTest {};
class SessionCheck : public ServerTest {};
class SessionAliveBye : public ServerTest {};

// ---- Screening: the dispatcher's failure rows ----

TEST_F(SessionDispatch, WrongVersionLetterIsDroppedAndLogged) {
  ASSERT_NO_FATAL_FAILURE(start());
  const unsigned char versions[] = {0, 'A', 'g'};
  for (unsigned char version : versions) {
    SCOPED_TRACE(static_cast<int>(version));
    // An INIT would register a client if it got past the version check.
    Packet_t p = request(&c, net::kInit);
    p.b[net::kOffVersion] = version;
    expect_dropped(p);
    expect_log("Packet version " + std::to_string(version) + " rejected, should be one of GFEDC.");
  }
  Packet_t r;
  ASSERT_EQ(client_init(&c, &r), 'K');
  EXPECT_EQ(c.cid, 1) << "a rejected INIT took a CID";
}

TEST_F(SessionDispatch, HashCodeIsDroppedBeforeTheClientCheck) {
  ASSERT_NO_FATAL_FAILURE(start());
  expect_dropped(request(&c, net::kDropped));  // CID 0: would otherwise be answered 'e'
  ASSERT_EQ(client_init(&c), 'K');
  expect_dropped(request(&c, net::kDropped));
  ASSERT_EQ(simple_request(&c, net::kGetVerbosity), 'K');
  expect_log("RQ Q");
  EXPECT_EQ(read_file(s.log).find("RQ #"), std::string::npos) << read_file(s.log);
}

TEST_F(SessionDispatch, UnknownCodeIsAnsweredFAndLogged) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(client_init(&c), 'K');
  for (char code : {'F', 'x', '!'}) {
    SCOPED_TRACE(code);
    Packet_t r;
    ASSERT_EQ(simple_request(&c, code, &r), 'F');
    EXPECT_EQ(r.b[net::kOffMarker], code);
    EXPECT_EQ(reply_hex(r, net::kOffCid, net::kLenCid), c.cid);
    expect_log(std::string("Unknown request ") + code + ".");
  }
}

struct InitPeriodCase {
  const char* name;
  const char* start_time;
  char status;  // answer to a request that fails the client check
  long remaining_min, remaining_max;
};

class SessionCheckFailure : public ServerTest,
                            public ::testing::WithParamInterface<InitPeriodCase> {};

// Every way of not matching the session is answered the same: 'W' while the
// initialization period runs, 'e' after it, with the server's pid and the
// seconds left.
TEST_P(SessionCheckFailure, IsAnsweredWithServerPidAndSecondsLeft) {
  const InitPeriodCase& k = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(k.start_time));
  auto check = [&](const Packet_t& r, char code) {
    EXPECT_EQ(r.b[net::kOffCode], k.status);
    EXPECT_EQ(r.b[net::kOffMarker], code);
    EXPECT_EQ(server_pid_in(r), s.proc.pid);
    long left = reply_hex(r, net::kOffRemaining, net::kLenRemaining);
    EXPECT_GE(left, k.remaining_min);
    EXPECT_LE(left, k.remaining_max);
  };
  Packet_t r;
  {
    SCOPED_TRACE("ALIVE with CID 0 is an invalid client, not a walking dead one");
    ASSERT_NE(simple_request(&c, net::kAlive, &r), 0);
    check(r, net::kAlive);
    expect_log("Invalid client, pid=" + pid_text() + "/1.");
  }
  ASSERT_EQ(client_init(&c), 'K');
  struct Change {
    const char* what;
    void (*apply)(ProtoClient*);
  };
  const Change changes[] = {
      {"CID 0", [](ProtoClient* p) { p->cid = 0; }},
      {"wrong pid", [](ProtoClient* p) { p->pid += 1; }},
      {"wrong handle", [](ProtoClient* p) { p->handle += 1; }},
      {"free CID", [](ProtoClient* p) { p->cid = 7; }},
      {"CID outside the table", [](ProtoClient* p) { p->cid = 0x1000; }},
  };
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.what);
    const int32_t pid = c.pid;
    const uint16_t handle = c.handle;
    const long cid = c.cid;
    ch.apply(&c);
    std::string logged = "Invalid client, pid=" + pid_text() + "/" + std::to_string(c.handle) + ".";
    int logged_before = count_lines_with(s.log, logged);
    ASSERT_NE(simple_request(&c, net::kGetVerbosity, &r), 0);
    c.pid = pid, c.handle = handle, c.cid = cid;
    check(r, net::kGetVerbosity);
    expect_log_lines(logged, logged_before + 1);
  }
  // The session itself is untouched by the failures.
  EXPECT_EQ(simple_request(&c, net::kGetVerbosity), 'K');
}

INSTANTIATE_TEST_SUITE_P(InitPeriod, SessionCheckFailure,
                         ::testing::Values(InitPeriodCase{"During", "60", 'W', 55, 60},
                                           InitPeriodCase{"After", "0", 'e', 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A datagram longer than a packet is a receive error: logged, not answered,
// and the next packet is served as usual.
TEST_F(SessionDispatch, OverlongDatagramIsAMissedPacket) {
  ASSERT_NO_FATAL_FAILURE(start());
  Packet_t p = request(&c, net::kInit);
  std::string big(reinterpret_cast<const char*>(p.b), sizeof p.b);
  big.append(88, 'x');
  ASSERT_TRUE(send_raw(&c, big.data(), big.size()));
  Packet_t r;
  EXPECT_FALSE(receive_any(&c, &r, kSilenceMs));
  expect_log("Missed packet: Message too long.");
  ASSERT_EQ(client_init(&c), 'K');
  EXPECT_EQ(c.cid, 1);
}

// During the initialization period a new GETLICENSE is told to wait; a
// client restoring its session (marker 's', flags within 0x72c) is not.
TEST_F(SessionDispatch, GetLicenseWaitsDuringTheInitializationPeriodUnlessReconnecting) {
  ASSERT_NO_FATAL_FAILURE(start("60"));
  ASSERT_EQ(client_init(&c), 'K');
  struct Case {
    char marker;
    uint32_t flags;
    bool waits;
  } cases[] = {{0, 0, true}, {'s', 0x72c, false}, {'s', 0x4, false}, {'s', 0x1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "marker " << int{k.marker} << " flags " << k.flags);
    Packet_t p = request(&c, net::kGetLicense);
    p.b[net::kOffMarker] = static_cast<unsigned char>(k.marker);
    put_feature(&p, "feature");
    net::le_put(p.b + net::kOffArg, k.flags, 4);
    Packet_t r;
    ASSERT_TRUE(transact(&c, p, &r));
    EXPECT_EQ(r.b[net::kOffMarker], net::kGetLicense);
    if (!k.waits) {
      EXPECT_NE(r.b[net::kOffCode], net::kStWait);
      continue;
    }
    EXPECT_EQ(r.b[net::kOffCode], net::kStWait);
    long left = reply_hex(r, net::kOffRemaining, net::kLenRemaining);
    EXPECT_GE(left, 55);
    EXPECT_LE(left, 60);
  }
  expect_log("TOO_SOON: during initialization period.");
}

// The address a packet states at 506 is not who sent it: the UDP source is.
TEST_F(SessionDispatch, StatedAddressIsIgnoredInFavourOfTheSource) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto stated = [](Packet_t* p) { net::le_put(p->b + net::kOffSenderAddr, 0x0A010203, 4); };
  Packet_t p = request(&c, net::kInit);
  stated(&p);
  Packet_t r;
  ASSERT_TRUE(transact(&c, p, &r));
  ASSERT_EQ(r.b[net::kOffCode], 'K');
  c.cid = reply_hex(r, net::kOffCid, net::kLenCid);
  p = request(&c, net::kGetVerbosity);
  stated(&p);
  ASSERT_TRUE(transact(&c, p, &r));
  EXPECT_EQ(r.b[net::kOffCode], 'K') << "the session was registered for the stated address";
  expect_log("RQ Q");
  expect_log("(Local).");
  EXPECT_EQ(read_file(s.log).find("10.1.2.3"), std::string::npos) << read_file(s.log);
}

// ---- Repeated requests and the reply memory ----

TEST_F(SessionRepeat, SameSequenceGetsTheEarlierReplyAndIsNotHandledAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(client_init(&c), 'K');
  const std::string marker = "once-only line 5c1e";
  Packet_t req = request(&c, net::kLog);
  put_message(&req, marker);
  Packet_t first, again;
  ASSERT_TRUE(transact(&c, req, &first));
  ASSERT_EQ(first.b[net::kOffCode], 'K');
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(transact(&c, req, &again));
    EXPECT_TRUE(same_bytes(first, again)) << "stamps " << reply_text(first, net::kOffStamp, 12)
                                          << " / " << reply_text(again, net::kOffStamp, 12);
  }
  expect_log("RESEND [G] #" + std::to_string(req.b[net::kOffSequence]) + " RP K");
  ASSERT_EQ(simple_request(&c, net::kGetVerbosity), 'K');
  expect_log("RQ Q");
  int written = 0;
  for (const std::string& l : read_lines(s.log)) written += l == marker;
  EXPECT_EQ(written, 1) << read_file(s.log);
}

TEST_F(SessionRepeat, AliveRepliesAreNeverRemembered) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(client_init(&c), 'K');
  Packet_t x = request(&c, net::kGetVerbosity);
  Packet_t x_reply, r;
  ASSERT_TRUE(transact(&c, x, &x_reply));
  ASSERT_EQ(x_reply.b[net::kOffCode], 'K');
  ASSERT_EQ(simple_request(&c, net::kAlive, &r), 'K');
  EXPECT_EQ(r.b[net::kOffMarker], 'V');

  ASSERT_TRUE(transact(&c, x, &r));
  EXPECT_TRUE(same_bytes(r, x_reply)) << "code answered: " << r.b[net::kOffMarker];
  // An ALIVE that reuses X's sequence number is a repeat of X.
  Packet_t alive = request(&c, net::kAlive);
  alive.b[net::kOffSequence] = x.b[net::kOffSequence];
  ASSERT_TRUE(transact(&c, alive, &r));
  EXPECT_TRUE(same_bytes(r, x_reply)) << "code answered: " << r.b[net::kOffMarker];
}

// ---- INIT ----

TEST_F(SessionInit, ReplyCarriesTheServerIdentityAndItselfAsTheOnlyPeer) {
  ASSERT_NO_FATAL_FAILURE(start("60"));
  Packet_t r;
  ASSERT_EQ(client_init(&c, &r), 'K');
  EXPECT_EQ(r.b[net::kOffVersion], 'G');
  EXPECT_EQ(r.b[net::kOffSequence], c.seq);
  EXPECT_EQ(r.b[net::kOffMarker], 'I');
  EXPECT_EQ(r.b[net::kOffStatus2], 'L');
  EXPECT_EQ(reply_text(r, net::kOffCid, net::kLenCid), "1");
  EXPECT_EQ(reply_text(r, net::kOffUser, net::kLenUser), "0");
  EXPECT_EQ(reply_text(r, net::kOffHost, net::kLenHost), host_name().substr(0, net::kLenHost));
  EXPECT_EQ(server_pid_in(r), s.proc.pid);
  long left = reply_hex(r, net::kOffRemaining, net::kLenRemaining);
  EXPECT_GE(left, 55);
  EXPECT_LE(left, 60);
  EXPECT_NE(net::le_get(r.b + net::kOffSenderAddr, net::kLenSenderAddr), 0u);
  // Stamp: two hex digits of the counter and eight of the time, then zeros.
  std::string stamp = reply_text(r, net::kOffStamp, net::kLenStamp);
  EXPECT_EQ(stamp.size(), 10u) << stamp;
  for (char ch : stamp) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch))) << stamp;
  // The peer list holds only the server itself; everything the reply does
  // not set is zero.
  EXPECT_EQ(net::le_get(r.b + net::kOffMessage, 4),
            net::le_get(r.b + net::kOffSenderAddr, net::kLenSenderAddr));
  struct Range {
    int from, to;
  };
  for (Range z : {Range{5, 8}, Range{20, 90}, Range{174, 182}, Range{190, 224}, Range{228, 506}}) {
    int nonzero = 0;
    for (int i = z.from; i < z.to; ++i) nonzero += r.b[i] != 0;
    EXPECT_EQ(nonzero, 0) << "bytes " << z.from << ".." << z.to - 1;
  }
}

TEST_F(SessionInit, AvailabilityLetterSaysWhetherTheFeatureIsKnown) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* feature;
    char letter;
  };
  for (Case k : {Case{"", 'L'}, Case{"nosuchfeature", 'N'}}) {
    SCOPED_TRACE(k.feature);
    Packet_t r;
    ASSERT_EQ(client_init(&c, &r, k.feature), 'K');
    EXPECT_EQ(r.b[net::kOffStatus2], k.letter);
  }
}

TEST_F(SessionInit, ReconnectMarkerChangesTheWordAndStillGivesANewCid) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(client_init(&c), 'K');
  EXPECT_EQ(c.cid, 1);
  c.handle = 2;
  ASSERT_EQ(client_init(&c, nullptr, "", 's'), 'K');
  EXPECT_EQ(c.cid, 2);
  expect_log("Reconnected, pid=" + pid_text() + "/");
  std::string connected = line_with(s.log, "Connected, pid=" + pid_text() + "/");
  std::string reconnected = line_with(s.log, "Reconnected, pid=" + pid_text() + "/");
  EXPECT_NE(connected.find("[1]: "), std::string::npos) << connected;
  EXPECT_NE(connected.find("/1."), std::string::npos) << connected;
  EXPECT_NE(reconnected.find("[2]: "), std::string::npos) << reconnected;
  EXPECT_NE(reconnected.find("/2."), std::string::npos) << reconnected;
}

TEST_F(SessionInit, FiftiethClientGrowsTheTable) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (long expected = 1; expected <= 51; ++expected) {
    c.handle = static_cast<uint16_t>(expected);
    ASSERT_EQ(client_init(&c), 'K') << "client " << expected;
    ASSERT_EQ(c.cid, expected);
  }
  expect_log("NEW_CLIENT: growing client list from 50 to 100.");
  EXPECT_EQ(count_lines_with(s.log, "growing client list"), 1);
}

TEST_F(SessionInit, LowestFreedCidIsReusedFirst) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (long expected = 1; expected <= 5; ++expected) {
    c.handle = static_cast<uint16_t>(expected);
    ASSERT_EQ(client_init(&c), 'K');
    ASSERT_EQ(c.cid, expected);
  }
  c.cid = 3, c.handle = 3;
  ASSERT_EQ(simple_request(&c, net::kBye), 'K');
  c.handle = 6;
  ASSERT_EQ(client_init(&c), 'K');
  EXPECT_EQ(c.cid, 3);
  c.handle = 7;
  ASSERT_EQ(client_init(&c), 'K');
  EXPECT_EQ(c.cid, 6);
}

// ---- The session check: pid, handle, CID and IPv4 address, not the port ----

TEST_F(SessionCheck, SameSessionFromAnotherAddressFails) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(client_init(&c), 'K');
  ProtoClient other;
  ASSERT_TRUE(client_open(&other, s.port, "127.0.0.2"));
  other.pid = c.pid, other.handle = c.handle, other.cid = c.cid, other.seq = c.seq;
  Packet_t r;
  ASSERT_EQ(simple_request(&other, net::kGetVerbosity, &r), 'e');
  EXPECT_EQ(server_pid_in(r), s.proc.pid);
  expect_log("Invalid client, pid=" + pid_text() + "/1.");
  expect_log("(Remote).");
  // The stranger's reply is not remembered under the CID: the real client's
  // next request, with the same sequence number, is handled afresh.
  EXPECT_EQ(simple_request(&c, net::kGetVerbosity), 'K') << "the failure touched the record";
}

TEST_F(SessionCheck, SameSessionFromAnotherPortPasses) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(client_init(&c), 'K');
  ProtoClient other;
  ASSERT_TRUE(client_open(&other, s.port));
  // The next sequence number must differ from the INIT's, or it is a repeat.
  other.pid = c.pid, other.handle = c.handle, other.cid = c.cid, other.seq = c.seq;
  Packet_t r;
  ASSERT_EQ(simple_request(&other, net::kGetVerbosity, &r), 'K');
  EXPECT_EQ(r.b[net::kOffMarker], 'Q');
  EXPECT_EQ(net::le_get(r.b + net::kOffArg, 4), 9u);
  EXPECT_EQ(simple_request(&other, net::kAlive), 'K');
}

// ---- BYE and ALIVE ----

TEST_F(SessionAliveBye, ByeFreesTheRecordSoALaterAliveIsWalkingDead) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(client_init(&c), 'K');
  Packet_t r;
  ASSERT_EQ(simple_request(&c, net::kBye, &r), 'K');
  EXPECT_EQ(r.b[net::kOffMarker], 'B');
  EXPECT_EQ(reply_hex(r, net::kOffCid, net::kLenCid), 1);
  expect_log("Disconnected.");

  ASSERT_EQ(simple_request(&c, net::kAlive, &r), 'S');
  EXPECT_EQ(r.b[net::kOffMarker], 'V');
  EXPECT_EQ(server_pid_in(r), s.proc.pid);
  EXPECT_EQ(reply_hex(r, net::kOffRemaining, net::kLenRemaining), 0);
  expect_log("Walking dead, pid=" + pid_text() + " (1/1).");
  EXPECT_EQ(simple_request(&c, net::kGetVerbosity), 'e');
}

TEST_F(SessionAliveBye, AliveAnswersWithTheServerPid) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(client_init(&c), 'K');
  for (bool all_sessions : {false, true}) {
    SCOPED_TRACE(all_sessions ? "ALIVE 'A'" : "ALIVE");
    Packet_t p = request(&c, net::kAlive);
    if (all_sessions) p.b[net::kOffArg] = 'A';
    Packet_t r;
    ASSERT_TRUE(transact(&c, p, &r));
    EXPECT_EQ(r.b[net::kOffCode], 'K');
    EXPECT_EQ(r.b[net::kOffMarker], 'V');
    EXPECT_EQ(server_pid_in(r), s.proc.pid);
  }
  // The all-sessions refresh does not let a wrong handle through.
  c.handle = 2;
  Packet_t p = request(&c, net::kAlive);
  p.b[net::kOffArg] = 'A';
  Packet_t r;
  ASSERT_TRUE(transact(&c, p, &r));
  EXPECT_EQ(r.b[net::kOffCode], 'S');
  expect_log("Walking dead, pid=" + pid_text() + " (1/2).");
}

}  // namespace
}  // namespace tlmd::testing
