// Session secrets seen from outside: a real server with a one-token pack, a
// holder whose session took a secret at INIT, and a forger on the same
// loopback address who learnt the holder's CID, pid and handle from ULIST.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

// A raw client that speaks the extension: it asks for a secret at INIT and
// sends it in every later request.
struct SecretClient {
  ProtoClient c;
  unsigned char secret[net::kLenSecret] = {};
};

bool all_zero(const unsigned char* b, int n) {
  for (int i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// True when the 16 bytes of secret appear anywhere in p.
bool carries(const Packet_t& p, const unsigned char* secret) {
  for (int i = 0; i + net::kLenSecret <= net::kPacketSize; ++i)
    if (std::memcmp(p.b + i, secret, net::kLenSecret) == 0) return true;
  return false;
}

class SessionSecretTest : public GrantServerTest {
 protected:
  // INIT asking for a secret; on 'K' the reply must carry one.
  char join_with_secret(SecretClient* x, const std::string& user = "tester") {
    EXPECT_TRUE(client_open(&x->c, s.port));
    x->c.user = user;
    x->c.handle = static_cast<uint16_t>(++handles_);
    Packet_t req = request(&x->c, net::kInit);
    req.b[net::kOffSecretAsk] = static_cast<unsigned char>(net::kSecretAsk);
    Packet_t r{};
    EXPECT_TRUE(transact(&x->c, req, &r));
    char st = status(r);
    if (st != net::kStOk) return st;
    x->c.cid = reply_hex(r, net::kOffCid, net::kLenCid);
    EXPECT_EQ(r.b[net::kOffSecretAsk], net::kSecretAsk);
    std::memcpy(x->secret, r.b + net::kOffSecret, net::kLenSecret);
    EXPECT_FALSE(all_zero(x->secret, net::kLenSecret));
    return st;
  }
  // A request of c's session carrying secret (nullptr: none).
  Packet_t request_with(ProtoClient* c, char code, const unsigned char* secret) {
    Packet_t req = request(c, code);
    if (secret != nullptr) std::memcpy(req.b + net::kOffSecret, secret, net::kLenSecret);
    return req;
  }
  Packet_t send(ProtoClient* c, const Packet_t& req) {
    Packet_t r{};
    EXPECT_TRUE(transact(c, req, &r));
    return r;
  }
  char ask(SecretClient* x, char code, const std::string& feature = "", long arg = 0) {
    Packet_t req = request_with(&x->c, code, x->secret);
    if (!feature.empty()) put_feature(&req, feature);
    if (arg != 0) put_arg_hex(&req, arg);
    return status(send(&x->c, req));
  }
  // Tokens of f in use, asked through a session with a secret of its own
  // (which a server that requires secrets lets in).
  long in_use() {
    SecretClient x;
    if (join_with_secret(&x, "counter") != net::kStOk) return -1;
    Packet_t req = request_with(&x.c, net::kFeatureInfo, x.secret);
    put_feature(&req, "f");
    Packet_t r = send(&x.c, req);
    EXPECT_EQ(ask(&x, net::kBye), 'K');
    if (status(r) != net::kStOk) return -1;
    return reply_hex(r, net::kOffInUseResv, net::kLenCount) +
           reply_hex(r, net::kOffInUseFree, net::kLenCount);
  }
  // A client that does not know the extension works as before, unless the
  // server requires secrets; one that asks for a secret works either way.
  void clients_with_and_without_a_secret(bool required) {
    start("PACK f 1 1 1\n", {std::string("RequireSessionSecret=") + (required ? "1" : "0")});
    ProtoClient plain;
    ASSERT_TRUE(client_open(&plain, s.port));
    Packet_t r{};
    if (required) {
      EXPECT_EQ(client_init(&plain, &r), net::kStError);
      EXPECT_EQ(r.b[net::kOffStatus2], net::kSecretRequired);
      expect_log("INIT without session secret rejected, pid=" + std::to_string(plain.pid) + "/");
      EXPECT_EQ(status(get(&plain, "f", 0)), net::kStError) << "no session was made";
    } else {
      ASSERT_EQ(client_init(&plain, &r), 'K');
      EXPECT_NE(r.b[net::kOffSecretAsk], net::kSecretAsk);
      EXPECT_TRUE(all_zero(r.b + net::kOffSecret, net::kLenSecret));
      EXPECT_EQ(status(get(&plain, "f", 0)), 'K');
      EXPECT_EQ(give_back(&plain, "f"), 'K');
      EXPECT_EQ(simple_request(&plain, net::kBye), 'K');
    }
    SecretClient owner;
    ASSERT_EQ(join_with_secret(&owner), 'K');
    EXPECT_EQ(ask(&owner, net::kGetLicense, "f"), 'K');
    EXPECT_EQ(in_use(), 1);
    EXPECT_EQ(ask(&owner, net::kBye), 'K');
    EXPECT_EQ(in_use(), 0);
  }
  // The first holder of f that ULIST shows to c.
  Packet_t holder_of_f(ProtoClient* c) {
    Packet_t req = request(c, net::kUlist);
    put_feature(&req, "f");
    put_arg_hex(&req, 1);
    return send(c, req);
  }
};

// Every request naming the holder's session, from the holder's own address
// with its CID, pid and handle, is refused unless it carries the holder's
// secret; the holder keeps its token and its session.
TEST_F(SessionSecretTest, ForgedRequestsOnASessionWithASecretAreRefused) {
  start("PACK f 1 1 1\n");
  SecretClient holder, sibling;
  ASSERT_EQ(join_with_secret(&holder), 'K');
  ASSERT_EQ(ask(&holder, net::kGetLicense, "f"), 'K');
  // Another session of the holder's own process, with a secret of its own.
  ASSERT_EQ(join_with_secret(&sibling), 'K');
  ASSERT_NE(std::memcmp(holder.secret, sibling.secret, net::kLenSecret), 0);

  ProtoClient forger;
  ASSERT_NO_FATAL_FAILURE(join(&forger, "mallory"));
  Packet_t seen = holder_of_f(&forger);
  ASSERT_EQ(status(seen), 'K');
  EXPECT_FALSE(carries(seen, holder.secret)) << "ULIST shows the secret";
  forger.cid = reply_hex(seen, net::kOffCid, net::kLenCid);
  forger.pid = static_cast<int32_t>(reply_hex(seen, net::kOffPid, net::kLenPid));
  forger.handle = static_cast<uint16_t>(net::le_get(seen.b + net::kOffHandle, net::kLenHandle));
  ASSERT_EQ(forger.cid, holder.c.cid);
  ASSERT_EQ(forger.handle, holder.c.handle);

  unsigned char wrong[net::kLenSecret];
  std::memcpy(wrong, holder.secret, sizeof wrong);
  wrong[0] ^= 0x80;
  enum Secret { kNone, kWrong, kSibling };
  struct Forgery {
    const char* what;
    char code;
    long arg;
    Secret secret;
    char want;
  };
  const Forgery forgeries[] = {
      {"RETURN", net::kReturn, 0, kNone, net::kStError},
      {"RETURN, one bit off", net::kReturn, 0, kWrong, net::kStError},
      {"RETURN, a sibling's secret", net::kReturn, 0, kSibling, net::kStError},
      {"BYE", net::kBye, 0, kNone, net::kStError},
      {"BYE, one bit off", net::kBye, 0, kWrong, net::kStError},
      {"BURY of itself", net::kBury, holder.c.cid, kNone, net::kStError},
      {"SETHOLD", net::kSetHold, 600, kNone, net::kStError},
      {"ALIVE", net::kAlive, 0, kNone, net::kStWalkingDead},
  };
  int refused = 0;
  for (const Forgery& f : forgeries) {
    const unsigned char* secret = f.secret == kNone    ? nullptr
                                  : f.secret == kWrong ? wrong
                                                       : sibling.secret;
    Packet_t req = request_with(&forger, f.code, secret);
    put_feature(&req, "f");
    if (f.arg != 0) put_arg_hex(&req, f.arg);
    Packet_t r = send(&forger, req);
    EXPECT_EQ(status(r), f.want) << f.what;
    EXPECT_FALSE(carries(r, holder.secret)) << f.what;
    ++refused;
  }
  // The holder's last request again (its sequence number), without the
  // secret: not answered from the holder's remembered reply.
  Packet_t repeat = request_with(&forger, net::kGetLicense, nullptr);
  repeat.b[net::kOffSequence] = holder.c.seq;
  put_feature(&repeat, "f");
  EXPECT_EQ(status(send(&forger, repeat)), net::kStError) << "a repeat was answered";
  ++refused;
  expect_log("Walking dead, pid=" + std::to_string(holder.c.pid));
  EXPECT_EQ(count_log("Invalid client, pid=" + std::to_string(holder.c.pid) + "/" +
                      std::to_string(holder.c.handle)),
            refused - 1);

  // The holder still holds its token, in a session that still answers.
  EXPECT_EQ(in_use(), 1);
  ProtoClient watcher;
  ASSERT_NO_FATAL_FAILURE(join(&watcher, "watcher"));
  seen = holder_of_f(&watcher);
  EXPECT_EQ(reply_hex(seen, net::kOffCid, net::kLenCid), holder.c.cid);
  EXPECT_EQ(seen.b[net::kOffClientState], net::kHolderConnected);
  EXPECT_EQ(status(get(&watcher, "f", 0)), 'N') << "the token was given back";
  EXPECT_EQ(ask(&holder, net::kAlive), 'K');
  EXPECT_EQ(ask(&holder, net::kReturn, "f"), 'K');
  EXPECT_EQ(in_use(), 0);
  EXPECT_EQ(ask(&holder, net::kBye), 'K');
  EXPECT_EQ(ask(&holder, net::kAlive), net::kStWalkingDead) << "BYE ended the session";
}

// ALIVE of all the sessions of a process names them by pid and address,
// which anybody can claim: it keeps alive only the sessions whose secret it
// carries.
TEST_F(SessionSecretTest, AliveOfAllSessionsSkipsSessionsWithAnotherSecret) {
  start("PACK f 1 1 1\n");
  SecretClient holder;
  ASSERT_EQ(join_with_secret(&holder), 'K');
  ASSERT_EQ(ask(&holder, net::kGetLicense, "f"), 'K');
  ProtoClient forger;  // the same pid and address, a session of its own
  ASSERT_NO_FATAL_FAILURE(join(&forger, "mallory"));
  ASSERT_EQ(forger.pid, holder.c.pid);
  long alive_before = reply_hex(holder_of_f(&forger), net::kOffAliveTime, net::kLenTime);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Packet_t req = request(&forger, net::kAlive);
  req.b[net::kOffArg] = static_cast<unsigned char>(net::kAliveAllSessions);
  ASSERT_EQ(status(send(&forger, req)), 'K');
  EXPECT_EQ(reply_hex(holder_of_f(&forger), net::kOffAliveTime, net::kLenTime), alive_before)
      << "a stranger's ALIVE kept the holder alive";

  req = request_with(&holder.c, net::kAlive, holder.secret);
  req.b[net::kOffArg] = static_cast<unsigned char>(net::kAliveAllSessions);
  ASSERT_EQ(status(send(&holder.c, req)), 'K');
  EXPECT_GT(reply_hex(holder_of_f(&forger), net::kOffAliveTime, net::kLenTime), alive_before);
}

TEST_F(SessionSecretTest, AClientWithoutASecretWorksAsBefore) {
  clients_with_and_without_a_secret(false);
}

TEST_F(SessionSecretTest, AServerThatRequiresSecretsRefusesAClientWithout) {
  clients_with_and_without_a_secret(true);
}

}  // namespace
}  // namespace tlmd::testing
