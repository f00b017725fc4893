// The client library's session secret against the real server: a server
// that requires secrets lets the library in, and a request forged with the
// library's CID, pid and handle cannot give its token back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/tlm.h"
#include "net/packet.h"
#include "support/e2e.h"
#include "support/proto.h"

namespace tlm {
namespace {

namespace t = tlmd::testing;
namespace net = tlmd::net;

TEST(ClientSessionSecret, LibraryWorksWhereSecretsAreRequiredAndForgeriesFail) {
  t::TestServer srv;
  std::string packs = srv.dir.file("packs.txt");
  t::write_file(packs, "PACK cad 1 1 1\n");
  ASSERT_TRUE(t::start_test_server(
      &srv, {"StartTime=0", "Verbosity=9", "PackFile=" + packs, "RequireSessionSecret=1"}))
      << t::read_file(srv.proc.stderr_path);

  Options o;
  o.servers = {"127.0.0.1:" + std::to_string(srv.port)};
  o.user = "alice";
  o.host = "h1";
  o.timeout_ms = 300;
  o.keepalive_thread = false;
  Connection a(o);
  ASSERT_EQ(a.open(), kOk);
  CheckoutRequest one;
  one.feature = "cad";
  ASSERT_EQ(a.checkout(one), kOk);
  std::vector<UserRecord> users;
  ASSERT_EQ(a.users("cad", &users), kOk);
  ASSERT_EQ(users.size(), 1u);

  // A RETURN and a BYE naming the library's session from its own address,
  // without its secret.
  t::ProtoClient forger;
  ASSERT_TRUE(t::client_open(&forger, srv.port));
  forger.cid = users[0].cid;
  forger.handle = static_cast<uint16_t>(users[0].handle);
  for (char code : {net::kReturn, net::kBye}) {
    net::Packet_t req = t::request(&forger, code);
    t::put_feature(&req, "cad");
    net::Packet_t r{};
    ASSERT_TRUE(t::transact(&forger, req, &r));
    EXPECT_EQ(r.b[net::kOffCode], net::kStError) << code;
  }
  EXPECT_TRUE(t::wait_for_text(srv.log, "Invalid client", std::chrono::seconds(2)));

  EXPECT_EQ(a.keep_alive(), kOk);
  ASSERT_EQ(a.users("cad", &users), kOk);
  ASSERT_EQ(users.size(), 1u) << "the forged RETURN gave the token back";
  EXPECT_EQ(users[0].cid, a.cid());
  EXPECT_EQ(a.checkin("cad"), kOk);
  ASSERT_EQ(a.users("cad", &users), kOk);
  EXPECT_TRUE(users.empty());
  EXPECT_EQ(a.close(), kOk);
}

}  // namespace
}  // namespace tlm
