// Authenticated administration, seen from outside: a server whose
// configuration directory holds an administration key serves an
// administrative request only with a fresh, unused MAC made with that key,
// whatever address the datagram comes from. Forged requests are sent raw
// from real registered sessions.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/auth.h"
#include "support/e2e.h"
#include "support/proto.h"
#include "util/keyfile.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
using std::chrono::milliseconds;
constexpr milliseconds kWait{5000};
constexpr long kWindowSecs = 30;  // the server's AuthWindow

// How many lines of the file hold text.
int count_lines(const std::string& path, const std::string& text) {
  int n = 0;
  for (const std::string& l : read_lines(path)) n += l.find(text) != std::string::npos;
  return n;
}

// A VERBOSE request of c setting level.
Packet_t verbose(ProtoClient* c, long level) {
  Packet_t p = request(c, 'v');
  put_arg_hex(&p, level);
  return p;
}

// p signed with key, stamped offset_ms from now.
Packet_t signed_with(Packet_t p, const util::Secret& key, int64_t offset_ms = 0) {
  net::auth_sign(&p, key, net::auth_clock_ms() + offset_ms);
  return p;
}

// A server with an administration key that also admits 127.0.0.2 by
// address, a local session and one at 127.0.0.2.
class AdminAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = util::random_key(util::kAuthKeyBytes);
    other_key = util::random_key(util::kAuthKeyBytes);
    std::string why;
    ASSERT_TRUE(util::write_key_file(s.dir.file("admin.key"), key, &why)) << why;
    ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=4", "AdminHosts=127.0.0.2",
                                       "AuthWindow=" + std::to_string(kWindowSecs)}))
        << read_file(s.log) << read_file(s.proc.stderr_path);
    ASSERT_TRUE(client_open(&c, s.port));
    ASSERT_EQ(client_init(&c), 'K');
    remote.user = "far";
    ASSERT_TRUE(client_open(&remote, s.port, "127.0.0.2"));
    ASSERT_EQ(client_init(&remote), 'K');
    ini = s.dir.file("Orva LM.ini");
  }
  // The server's level, asked of the local session.
  int level() {
    Packet_t reply;
    EXPECT_EQ(simple_request(&c, 'Q', &reply), 'K');
    return reply.b[net::kOffValue32];
  }
  // Sends p from client from; the reply's status letter, 0 for none.
  char send(ProtoClient* from, const Packet_t& p) {
    Packet_t reply;
    if (!transact(from, p, &reply)) return 0;
    EXPECT_EQ(reply.b[net::kOffMarker], p.b[net::kOffCode]);
    EXPECT_EQ(reply.b[net::kOffSequence], p.b[net::kOffSequence]);
    return static_cast<char>(reply.b[net::kOffCode]);
  }

  util::Secret key, other_key;
  TestServer s;
  ProtoClient c, remote;
  std::string ini;
};

// Every way to forge or reuse an administrative datagram is refused with the
// plain 'e' a non-administrator gets and one log line naming the request,
// where it came from and the kind of fault; nothing changes and the server
// goes on.
TEST_F(AdminAuthTest, ForgedAdministrativeRequestsAreRefused) {
  struct Case {
    const char* what;
    ProtoClient* from;
    // Builds the datagram to send; may make accepted requests first.
    std::function<Packet_t()> make;
    const char* logged;  // the refusal's line
  };
  const Case cases[] = {
      {"no MAC", &c, [&] { return verbose(&c, 7); }, "refused: no MAC."},
      {"another key's MAC", &c, [&] { return signed_with(verbose(&c, 7), other_key); },
       "refused: invalid MAC."},
      {"a byte changed after signing", &c,
       [&] {
         Packet_t p = signed_with(verbose(&c, 5), key);
         put_arg_hex(&p, 7);
         return p;
       },
       "refused: invalid MAC."},
      {"a replay of an accepted request", &c,
       [&] {
         Packet_t first = signed_with(verbose(&c, 6), key);
         EXPECT_EQ(send(&c, first), 'K');
         // Back to 4, and the first is no longer the session's last request.
         EXPECT_EQ(send(&c, signed_with(verbose(&c, 4), key)), 'K');
         EXPECT_EQ(level(), 4);
         return first;
       },
       "refused: replayed MAC."},
      {"stamped before the window", &c,
       [&] { return signed_with(verbose(&c, 7), key, -(kWindowSecs + 5) * 1000); },
       "refused: stale MAC."},
      {"stamped after the window", &c,
       [&] { return signed_with(verbose(&c, 7), key, (kWindowSecs + 5) * 1000); },
       "refused: stale MAC."},
      {"an accepted request's trailer in another host's request", &remote,
       [&] {
         Packet_t accepted = signed_with(verbose(&c, 4), key);
         EXPECT_EQ(send(&c, accepted), 'K');
         Packet_t p = verbose(&remote, 7);
         std::memcpy(p.b + net::kOffAuthTag, accepted.b + net::kOffAuthTag,
                     net::kOffAuthMac + net::kLenAuthMac - net::kOffAuthTag);
         return p;
       },
       "from 127.0.0.2 refused: invalid MAC."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Packet_t p = k.make();
    std::string ini_before = read_file(ini);
    int refusals = count_lines(s.log, k.logged);
    ASSERT_EQ(send(k.from, p), 'e');
    EXPECT_EQ(level(), 4) << "level unchanged";
    EXPECT_EQ(read_file(ini), ini_before);
    // The server is up and wrote its refusal.
    for (int i = 0; i < 50 && count_lines(s.log, k.logged) == refusals; ++i)
      std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(count_lines(s.log, k.logged), refusals + 1) << read_file(s.log);
    EXPECT_EQ(count_lines(s.log, "Message level changed to 7"), 0);
  }
  // The same request with a fresh MAC is served, from either host, and kept
  // for the next start.
  EXPECT_EQ(send(&c, signed_with(verbose(&c, 7), key)), 'K');
  EXPECT_EQ(level(), 7);
  EXPECT_NE(read_file(ini).find("Verbosity=7"), std::string::npos) << read_file(ini);
  EXPECT_EQ(send(&remote, signed_with(verbose(&remote, 6), key)), 'K');
  EXPECT_EQ(level(), 6);
  EXPECT_NE(read_file(ini).find("Verbosity=6"), std::string::npos) << read_file(ini);
}

// The other administrative requests take the same gate: unsigned, each is
// refused; BURY of the session itself needs no MAC.
TEST_F(AdminAuthTest, EveryAdministrativeCodeNeedsTheMac) {
  ProtoClient victim;
  ASSERT_TRUE(client_open(&victim, s.port));
  victim.pid = c.pid + 1;
  ASSERT_EQ(client_init(&victim), 'K');
  const char codes[] = {'D', 'd', 'Z', 'X', 'b'};
  for (char code : codes) {
    SCOPED_TRACE(std::string("code ") + code);
    Packet_t p = request(&c, code);
    if (code == 'b') put_arg_hex(&p, victim.cid);
    Packet_t reply;
    ASSERT_TRUE(transact(&c, p, &reply));
    EXPECT_EQ(reply.b[net::kOffCode], 'e');
    // REREAD's own 'e' says why; a refusal says nothing.
    EXPECT_EQ(reply_text(reply, net::kOffMessage, net::kLenLongText), "");
    std::string refused = std::string("Administrative request ") + code + " from ";
    EXPECT_TRUE(wait_for_text(s.log, refused, kWait)) << read_file(s.log);
  }
  EXPECT_EQ(count_lines(s.log, "refused: no MAC."), static_cast<int>(sizeof codes));
  EXPECT_EQ(simple_request(&victim, 'r'), 'K') << "the victim's session is whole";
  EXPECT_EQ(read_file(s.log).find("START OF DUMP"), std::string::npos);
  EXPECT_EQ(read_file(s.log).find("Log file zeroed"), std::string::npos);
  // Signed, BURY of another session is served; of itself, unsigned too.
  Packet_t bury = request(&c, 'b');
  put_arg_hex(&bury, victim.cid);
  EXPECT_EQ(send(&c, signed_with(bury, key)), 'K');
  Packet_t self = request(&remote, 'b');
  put_arg_hex(&self, remote.cid);
  EXPECT_EQ(send(&remote, self), 'K');
}

// DIE without a valid MAC leaves the server running; with one, it ends it.
TEST_F(AdminAuthTest, DieIsRefusedThenAcceptedWithTheKey) {
  EXPECT_EQ(send(&c, request(&c, 'D')), 'e');
  EXPECT_EQ(send(&remote, signed_with(request(&remote, 'D'), other_key)), 'e');
  // DIE would have ended the process within three seconds.
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(3500)), -1);
  EXPECT_EQ(simple_request(&c, 'r'), 'K');
  EXPECT_EQ(send(&remote, signed_with(request(&remote, 'D'), key)), 'K');
  ASSERT_EQ(wait_exit(&s.proc, milliseconds(5000)), 255) << read_file(s.log);
  EXPECT_NE(read_file(s.log).find("Request to DIE"), std::string::npos);
}

// Without a key the address is all there is: a host admitted by AdminHosts
// changes the level for this run, but only this host's own request changes
// what the next start reads.
TEST(AdminNoKey, OnlyALocalVerboseIsSaved) {
  TestServer s;
  ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=4", "AdminHosts=127.0.0.2"}))
      << read_file(s.log);
  ProtoClient local, remote;
  ASSERT_TRUE(client_open(&local, s.port));
  ASSERT_EQ(client_init(&local), 'K');
  ASSERT_TRUE(client_open(&remote, s.port, "127.0.0.2"));
  ASSERT_EQ(client_init(&remote), 'K');
  const std::string ini = s.dir.file("Orva LM.ini");
  const std::string before = read_file(ini);

  ASSERT_EQ(simple_request(&remote, 'v', nullptr, 6), 'K');
  Packet_t reply;
  ASSERT_EQ(simple_request(&local, 'Q', &reply), 'K');
  EXPECT_EQ(reply.b[net::kOffValue32], 6) << "the level holds for the run";
  EXPECT_TRUE(
      wait_for_text(s.log, "Message level 6 not saved, it holds until the server stops", kWait))
      << read_file(s.log);
  EXPECT_EQ(read_file(ini), before);

  ASSERT_EQ(simple_request(&local, 'v', nullptr, 5), 'K');
  EXPECT_NE(read_file(ini).find("Verbosity=5"), std::string::npos) << read_file(ini);
}

}  // namespace
}  // namespace tlmd::testing
