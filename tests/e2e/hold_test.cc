// Holds, hold-by masks, zombie intervals and burial, seen from outside: a
// real server with a one-token pack, clients on loopback, and the replies
// and log lines that come back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

class HoldTest : public GrantServerTest {
 protected:
  void SetUp() override { start("PACK f 1 1 1\n"); }
  // GETLICENSE of one token of "f"; the reply's status letter.
  char get_token(ProtoClient* c) { return status(get(c, "f", 0)); }
  // A request with a hex argument; checks the letter answered.
  char ask(ProtoClient* c, char code, long arg = 0, Packet_t* reply = nullptr) {
    Packet_t r{};
    char got = simple_request(c, code, &r, arg);
    EXPECT_EQ(r.b[net::kOffMarker], code) << "reply to " << code;
    if (reply != nullptr) *reply = r;
    return got;
  }
  // The 4-byte little-endian value of a 'K' reply to GETHOLD or GETHOLDBY.
  uint32_t value_of(ProtoClient* c, char code) {
    Packet_t r{};
    EXPECT_EQ(ask(c, code, 0, &r), 'K');
    return net::le_get(r.b + net::kOffArg, 4);
  }
};

TEST_F(HoldTest, HoldHoldByAndZombieRequests) {
  ProtoClient c;
  ASSERT_NO_FATAL_FAILURE(join(&c));
  EXPECT_EQ(value_of(&c, net::kGetHold), 0u);

  Packet_t r{};
  ASSERT_EQ(ask(&c, net::kSetHold, 0x258), 'K');
  ASSERT_EQ(ask(&c, net::kGetHold, 0, &r), 'K');
  const unsigned char six_hundred[] = {0x58, 0x02, 0x00, 0x00};
  EXPECT_EQ(std::string(r.b + net::kOffArg, r.b + net::kOffArg + 4),
            std::string(six_hundred, six_hundred + 4));
  expect_log("Setting hold to 600 seconds.");
  EXPECT_EQ(ask(&c, net::kSetHold, 0x12C), 'F') << "a hold is only lengthened";
  EXPECT_EQ(value_of(&c, net::kGetHold), 600u);
  EXPECT_EQ(ask(&c, net::kSetHold, 0), 'K') << "the client may clear its own hold";
  EXPECT_EQ(value_of(&c, net::kGetHold), 0u);

  EXPECT_EQ(value_of(&c, net::kGetHoldBy), 3u) << "user and host";
  for (long mask : {5L, 0L, 0xFFFFFFFFL}) {
    EXPECT_EQ(ask(&c, net::kSetHoldBy, mask), 'K');
    EXPECT_EQ(value_of(&c, net::kGetHoldBy), static_cast<uint32_t>(mask));
  }

  EXPECT_EQ(ask(&c, net::kSetZombie, 0xA), 'K') << "no lower bound per client";
  expect_log("Setting zombie time to 10 seconds.");
}

TEST_F(HoldTest, BuryOfNoClientIsRefused) {
  ProtoClient c;
  ASSERT_NO_FATAL_FAILURE(join(&c));
  for (long target : {0L, 50L, 7L, -1L}) EXPECT_EQ(ask(&c, net::kBury, target), 'F') << target;
  EXPECT_EQ(simple_request(&c, net::kAlive), 'K');
}

// BURY gives the tokens back at once and leaves the record dead: every
// request but BYE gets 't' until BYE frees it.
TEST_F(HoldTest, BuryOfAnActiveClient) {
  ProtoClient victim, other;
  ASSERT_NO_FATAL_FAILURE(join(&victim));
  ASSERT_NO_FATAL_FAILURE(join(&other, "other"));
  ASSERT_EQ(get_token(&victim), 'K');
  ASSERT_EQ(get_token(&other), 'N');

  EXPECT_EQ(ask(&other, net::kBury, victim.cid), 'K');
  EXPECT_EQ(get_token(&other), 'K') << "the buried client's token is free at once";

  Packet_t r{};
  EXPECT_EQ(simple_request(&victim, net::kAlive, &r), 't');
  EXPECT_EQ(r.b[net::kOffMarker], 'V');
  EXPECT_EQ(simple_request(&victim, net::kGetHold, &r), 't');
  expect_log("DEAD Client.");
  EXPECT_EQ(simple_request(&victim, net::kBye), 'K');
  EXPECT_EQ(simple_request(&victim, net::kAlive), 'S') << "BYE freed the record";
}

// Burying another client is administrative; burying oneself is not.
TEST_F(HoldTest, ARemoteSenderMayBuryOnlyItself) {
  ProtoClient local, remote;
  ASSERT_NO_FATAL_FAILURE(join(&local));
  ASSERT_NO_FATAL_FAILURE(join(&remote, "far", "127.0.0.2"));
  ASSERT_EQ(get_token(&local), 'K');

  EXPECT_EQ(ask(&remote, net::kBury, local.cid), 'e');
  expect_log("Administrative request b refused.");
  EXPECT_EQ(simple_request(&local, net::kAlive), 'K');
  EXPECT_EQ(get_token(&remote), 'N') << "the local client still holds the token";

  EXPECT_EQ(ask(&remote, net::kBury, remote.cid), 'K');
  EXPECT_EQ(simple_request(&remote, net::kAlive), 't');
}

// The clean-up pass runs while the server waits for datagrams, once a
// minute; what it logs reaches the file although no datagram follows. One
// pass buries a silent client and ends the run-out hold of another.
TEST_F(HoldTest, CleanUpLinesReachTheLogWithoutAnotherDatagram) {
  ProtoClient quiet, holder;
  ASSERT_NO_FATAL_FAILURE(join(&quiet, "quiet"));
  ASSERT_NO_FATAL_FAILURE(join(&holder, "holder"));
  ASSERT_EQ(ask(&quiet, net::kSetZombie, 1), 'K');
  ASSERT_EQ(ask(&holder, net::kSetHold, 1), 'K');
  ASSERT_EQ(get_token(&holder), 'K');
  ASSERT_EQ(ask(&holder, net::kSetZombie, 1), 'K');

  // From here on nothing is sent; the next pass is due a minute after the
  // one at start-up.
  auto tag = [](const ProtoClient& c) {
    return c.user + "@" + c.host + "," + c.display + " [" + std::to_string(c.cid) + "]: ";
  };
  std::string zombie = tag(quiet) + "Zombie.";
  std::string expired = tag(holder) + "Hold Period expired (Zombied)..";
  ASSERT_TRUE(wait_for_text(s.log, zombie, std::chrono::seconds(90))) << read_file(s.log);
  EXPECT_TRUE(wait_for_text(s.log, expired, kLogWait)) << read_file(s.log);
  expect_log("LID 1 returned");
}

// A goodbye with a hold keeps the token in use for the same user and host.
TEST_F(HoldTest, ByeWithAHoldKeepsTheTokenForTheSameIdentity) {
  ProtoClient leaver, stranger, successor;
  ASSERT_NO_FATAL_FAILURE(join(&leaver));
  ASSERT_EQ(ask(&leaver, net::kSetHold, 600), 'K');
  ASSERT_EQ(get_token(&leaver), 'K');
  ASSERT_EQ(simple_request(&leaver, net::kBye), 'K');
  expect_log("Held Disconnect (600).");

  ASSERT_NO_FATAL_FAILURE(join(&stranger, "stranger"));
  EXPECT_EQ(get_token(&stranger), 'N') << "the held token stays in use";
  ASSERT_NO_FATAL_FAILURE(join(&successor));
  EXPECT_EQ(get_token(&successor), 'K') << "the same user and host take it over";
}

}  // namespace
}  // namespace tlmd::testing
