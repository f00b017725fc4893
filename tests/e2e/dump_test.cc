// The DUMP request against a real server: the dump lands in the log with
// the requester's client block and the slot its token occupies.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace tlmd::testing
