// The DUMP request against a real server: the dump lands in the log with
// the requester's client block and the slot its token occupies, for an
// administrative sender only.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

class DumpRequestTest : public GrantServerTest {};

TEST_F(DumpRequestTest, DumpShowsTheHolderAndItsSlot) {
  start("PACK f 1 1 2\n");
  ProtoClient c;
  join(&c, "dumper");
  ASSERT_EQ(status(get(&c, "f", 0)), 'K');

  ASSERT_EQ(simple_request(&c, 'd'), 'K');
  char client_line[128];
  std::snprintf(client_line, sizeof client_line,
                "\n<%02ld> dumper@testhost::0 pid=%d, ip=127.0.0.1, handle=%d\n", c.cid,
                static_cast<int>(c.pid), static_cast<int>(c.handle));
  expect_log("END OF DUMP");
  expect_log("------------------------------ START OF DUMP ------------------------------\n");
  expect_log(client_line);
  expect_log("\tfeature #1: f Slot 1 LID 1\n");
  expect_log("\n(01) f alias=\"none\"; 000000001\n");
  expect_log("\n\t[01] ntokens=1 share_count=1 resv_cid=0 resv_pid=0/0.0.0.0/-1\n");
}

// The dump shows every client and token: only this host and the AdminHosts
// get it. Another sender is refused, and the refusal is logged at the
// lowest message level.
TEST(DumpRequest, AnotherHostGetsTheDumpOnlyWhenItIsAnAdminHost) {
  struct Case {
    const char* admin_hosts;  // nullptr: no AdminHosts setting
    char status;
    const char* logged;  // the requester's line, after its client part
  };
  const Case cases[] = {
      {nullptr, 'e', "Administrative request d refused."},
      {"127.0.0.3", 'e', "Administrative request d refused."},
      {"127.0.0.2", 'K', "DUMP request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admin_hosts != nullptr ? c.admin_hosts : "no AdminHosts");
    TestServer s;
    std::vector<std::string> ini = {"StartTime=0", "Verbosity=1"};
    if (c.admin_hosts != nullptr) ini.push_back(std::string("AdminHosts=") + c.admin_hosts);
    ASSERT_TRUE(start_test_server(&s, ini)) << read_file(s.log);
    ProtoClient remote;
    ASSERT_TRUE(client_open(&remote, s.port, "127.0.0.2"));
    ASSERT_EQ(client_init(&remote), 'K');

    Packet_t reply{};
    EXPECT_EQ(simple_request(&remote, 'd', &reply), c.status);
    EXPECT_EQ(reply.b[net::kOffMarker], 'd');
    // A refusal names the sender in parentheses, the dump's own line in
    // square brackets.
    char cid[16];
    std::snprintf(cid, sizeof cid, c.status == 'K' ? "[%ld]: " : "(%ld): ", remote.cid);
    EXPECT_TRUE(wait_for_text(s.log, cid + std::string(c.logged), kLogWait)) << read_file(s.log);
    if (c.status == 'K') {
      EXPECT_TRUE(wait_for_text(s.log, "END OF DUMP", kLogWait)) << read_file(s.log);
    } else {
      EXPECT_EQ(read_file(s.log).find("START OF DUMP"), std::string::npos) << read_file(s.log);
    }
  }
}

}  // namespace
}  // namespace tlmd::testing
