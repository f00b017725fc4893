// Repeated INITs seen from outside: a client whose INIT reply is lost, or
// whose datagram the network duplicates, sends the same INIT again. The
// server answers a repeat with the reply it gave, and registers one session,
// not one per copy; an INIT with a new sequence number, or from another
// port, is a new one.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

class InitRepeatTest : public GrantServerTest {
 protected:
  void SetUp() override {
    start("PACK f 1 1 2\n");
    join(&watcher_, "watcher");
  }
  // Sessions registered now, from the server's counts.
  long sessions() {
    Packet_t req = request(&watcher_, net::kStats);
    put_arg_hex(&req, net::kStatsPageServer);
    Packet_t reply{};
    EXPECT_TRUE(transact(&watcher_, req, &reply));
    const unsigned char* e = reply.b + net::kOffStatsEntries;
    for (int i = 0; i < reply.b[net::kOffStatsCount]; ++i, e += net::kLenStatsEntry)
      if (e[0] == net::kStatClients) return static_cast<long>(net::le_get64(e + net::kLenStatsKey));
    ADD_FAILURE() << "no session count";
    return -1;
  }
  // An INIT of c with the given marker, asking for a session secret or not.
  Packet_t init_of(ProtoClient* c, char marker, bool secret) {
    Packet_t req = request(c, net::kInit);
    req.b[net::kOffMarker] = static_cast<unsigned char>(marker);
    if (secret) req.b[net::kOffSecretAsk] = static_cast<unsigned char>(net::kSecretAsk);
    put_feature(&req, "f");
    return req;
  }
  Packet_t send(ProtoClient* c, const Packet_t& req) {
    Packet_t r{};
    EXPECT_TRUE(transact(c, req, &r));
    return r;
  }
  ProtoClient watcher_;
};

TEST_F(InitRepeatTest, TheSameInitThriceGetsOneReplyThriceAndOneSession) {
  struct Case {
    const char* what;
    char marker;
    bool secret;
  };
  const Case cases[] = {
      {"a first INIT", 0, false},
      {"a first INIT asking for a secret", 0, true},
      {"a reconnecting INIT asking for a secret", net::kMarkerRestore, true},
  };
  long before = sessions();
  int handle = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ProtoClient c;
    ASSERT_TRUE(client_open(&c, s.port));
    c.handle = static_cast<uint16_t>(++handle);
    Packet_t req = init_of(&c, k.marker, k.secret);
    Packet_t first = send(&c, req);
    ASSERT_EQ(status(first), 'K');
    // The network delivers two more copies: each is answered with the very
    // bytes of the first reply, the session secret among them.
    for (int copy = 0; copy < 2; ++copy) {
      Packet_t again = send(&c, req);
      EXPECT_EQ(std::memcmp(again.b, first.b, net::kPacketSize), 0) << "copy " << copy;
    }
    EXPECT_EQ(sessions(), ++before);

    // The session works, with the secret it was given.
    c.cid = reply_hex(first, net::kOffCid, net::kLenCid);
    Packet_t alive = request(&c, net::kAlive);
    std::memcpy(alive.b + net::kOffSecret, first.b + net::kOffSecret, net::kLenSecret);
    EXPECT_EQ(status(send(&c, alive)), 'K');
  }
}

TEST_F(InitRepeatTest, ANewSequenceNumberOrAnotherPortIsANewSession) {
  ProtoClient c;
  ASSERT_TRUE(client_open(&c, s.port));
  c.handle = 7;
  Packet_t req = init_of(&c, 0, true);
  Packet_t first = send(&c, req);
  ASSERT_EQ(status(first), 'K');
  long cid = reply_hex(first, net::kOffCid, net::kLenCid);
  long before = sessions();

  // The same process, handle and sequence number from another port: a new
  // session, which is not told the first one's secret.
  ProtoClient other;
  ASSERT_TRUE(client_open(&other, s.port));
  Packet_t elsewhere = send(&other, req);
  ASSERT_EQ(status(elsewhere), 'K');
  EXPECT_NE(reply_hex(elsewhere, net::kOffCid, net::kLenCid), cid);
  EXPECT_NE(std::memcmp(elsewhere.b + net::kOffSecret, first.b + net::kOffSecret, net::kLenSecret),
            0);
  EXPECT_EQ(sessions(), before + 1);

  // A restart of the client under the same pid and handle: a new sequence
  // number, a new session, even in the reconnecting form.
  for (char marker : {char{0}, net::kMarkerRestore}) {
    Packet_t fresh = send(&c, init_of(&c, marker, true));
    ASSERT_EQ(status(fresh), 'K');
    EXPECT_NE(reply_hex(fresh, net::kOffCid, net::kLenCid), cid);
    EXPECT_EQ(sessions(), ++before + 1);
  }
}

}  // namespace
}  // namespace tlmd::testing
