// INIT refused when the client table is at its limit: CIDs travel as four
// hexadecimal digits, so 65535 is the highest the table hands out.
#include <gtest/gtest.h>

#include <string>

#include "clients/clients.h"
#include "dispatch/init.h"
#include "net/packet.h"
#include "support/proto.h"
#include "support/state.h"
#include "util/server.h"

namespace tlmd::testing {
namespace {

class FullTableTest : public ReplySocketTest {
 protected:
  // An INIT from a new process, as the dispatcher hands it on; the reply.
  net::Packet_t init(int32_t pid) {
    net::Request r = request(0, net::kInit);
    r.pid = pid;
    r.handle = 1;
    dispatch::init_request(r);
    net::Packet_t reply{};
    EXPECT_TRUE(receive(&reply));
    return reply;
  }
};

TEST_F(FullTableTest, InitPastTheLastCidIsRefusedAndAFreedCidIsReused) {
  server.verbosity = 1;  // the refusal is logged at 1; the registrations are not
  long cid = 0;
  for (int32_t pid = 1; pid <= static_cast<int32_t>(clients::kMaxClients) - 1; ++pid)
    ASSERT_EQ(clients::DO_INIT(kNow, pid, kHere, 1, 0, "u", "h", ":0", &cid), 'K') << pid;
  ASSERT_EQ(cid, clients::kMaxClients - 1);
  const long size = clients::client_table.size;
  ASSERT_EQ(size, clients::kMaxClients);

  net::Packet_t r = init(70000);
  EXPECT_EQ(r.b[net::kOffCode], net::kStError);
  EXPECT_EQ(r.b[net::kOffMarker], net::kInit);
  EXPECT_EQ(reply_hex(r, net::kOffCid, net::kLenCid), 0);
  EXPECT_NE(logged().find("Client list alloc failed"), std::string::npos);
  EXPECT_EQ(clients::client_table.size, size);
  EXPECT_EQ(clients::client_table.rec[7].pid, 7) << "existing sessions are untouched";

  ASSERT_EQ(clients::bury_client(7, kNow), 0);
  r = init(70001);
  EXPECT_EQ(r.b[net::kOffCode], net::kStOk);
  EXPECT_EQ(reply_hex(r, net::kOffCid, net::kLenCid), 7);
  EXPECT_EQ(clients::client_table.rec[7].pid, 70001);
  EXPECT_EQ(clients::client_table.size, size);
}

}  // namespace
}  // namespace tlmd::testing
