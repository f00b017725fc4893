// The statistics request seen from outside: a short session of known
// requests against a real server, then every count asserted exactly.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
using Counts = std::map<char, uint64_t>;

class StatsTest : public GrantServerTest {
 protected:
  // STATS for page index (name empty) or for a feature.
  Packet_t stats(ProtoClient* c, long index, const std::string& feature = "") {
    Packet_t req = request(c, net::kStats);
    put_feature(&req, feature);
    put_arg_hex(&req, index);
    Packet_t reply{};
    EXPECT_TRUE(transact(c, req, &reply));
    return reply;
  }
  // A page's entries; the page must be of the given kind.
  static Counts entries(const Packet_t& p, char kind) {
    EXPECT_EQ(status(p), 'K');
    EXPECT_EQ(static_cast<char>(p.b[net::kOffStatsKind]), kind);
    Counts out;
    int n = p.b[net::kOffStatsCount];
    for (int i = 0; i < n; ++i) {
      const unsigned char* e = p.b + net::kOffStatsEntries + i * net::kLenStatsEntry;
      EXPECT_TRUE(out.emplace(static_cast<char>(e[0]), net::le_get64(e + 1)).second)
          << "key " << e[0] << " twice";
    }
    return out;
  }
};

TEST_F(StatsTest, CountsASessionOfKnownRequestsExactly) {
  // This host's packets are answered; 127.0.0.2's are refused.
  write_file(s.dir.file("resv.txt"), "%IPACCEPT THIS.THIS.THIS.THIS\n");
  start("PACK f 1 1 2\nPACK g 2 2 1\n", {"ResourceFile=" + s.dir.file("resv.txt")});
  ProtoClient a, b;
  join(&a);
  join(&b, "other");

  // Two grants of f, a denial, a queued request; a grant of g given back.
  EXPECT_EQ(status(get(&a, "f", 0)), 'K');
  EXPECT_EQ(status(get(&b, "f", 0)), 'K');
  EXPECT_EQ(status(get(&a, "f", 0)), 'N');
  EXPECT_EQ(status(get(&b, "f", kQueue)), 'q');
  EXPECT_EQ(status(get(&a, "g", 0)), 'K');
  Packet_t ret = request(&a, net::kReturn);
  put_feature(&ret, "g");
  Packet_t reply{};
  ASSERT_TRUE(transact(&a, ret, &reply));
  EXPECT_EQ(status(reply), 'K');
  // The same RETURN again is answered from memory, not handled twice.
  ASSERT_TRUE(transact(&a, ret, &reply));
  EXPECT_EQ(status(reply), 'K');

  // One datagram dropped for each cause, and a code the server does not know.
  Packet_t bad = request(&a, net::kAlive);
  bad.b[net::kOffVersion] = 'Z';
  ASSERT_TRUE(send_raw(&a, bad.b, sizeof bad.b));
  unsigned char too_long[net::kPacketSize + 1] = {'G'};
  ASSERT_TRUE(send_raw(&a, too_long, sizeof too_long));
  ProtoClient stranger;
  ASSERT_TRUE(client_open(&stranger, s.port, "127.0.0.2"));
  stranger.tries = 1;
  stranger.timeout_ms = 300;
  EXPECT_EQ(client_init(&stranger), 0);
  ProtoClient impostor;
  ASSERT_TRUE(client_open(&impostor, s.port));
  impostor.cid = 40;
  EXPECT_EQ(simple_request(&impostor, net::kUlist), 'e');
  EXPECT_EQ(simple_request(&a, '~'), 'F');

  Counts server = entries(stats(&a, net::kStatsPageServer), net::kPageServer);
  EXPECT_LE(server[net::kStatUptime], 30u);
  EXPECT_GT(server[net::kStatStarted], 0u);
  server.erase(net::kStatUptime);
  server.erase(net::kStatStarted);
  // The usage events written so far depend on when the writer last ran.
  server.erase(net::kStatUsageEvents);
  EXPECT_EQ(server, (Counts{{net::kStatResent, 1},
                            {net::kStatDropVersion, 1},
                            {net::kStatDropFilter, 1},
                            {net::kStatLimitSessions, 0},
                            {net::kStatLimitRate, 0},
                            {net::kStatLimitReplies, 0},
                            {net::kStatLimitTimers, 0},
                            {net::kStatLimitData, 0},
                            {net::kStatDropClient, 1},
                            {net::kStatDropLong, 1},
                            {net::kStatDropPing, 0},
                            {net::kStatClients, 2},
                            {net::kStatClientsMax, 2},
                            {net::kStatZombies, 0},
                            {net::kStatHoldsExpired, 0},
                            {net::kStatPeers, 1},
                            {net::kStatPeersUp, 1},
                            {net::kStatFeatures, 2},
                            {net::kStatUsageLost, 0}}));
  // Each STATS is counted before it is answered; the repeated RETURN is a
  // request received; the unknown code is counted as '?'.
  EXPECT_EQ(entries(stats(&a, net::kStatsPageRequests), net::kPageRequests),
            (Counts{{'I', 2}, {'G', 5}, {'R', 2}, {'U', 1}, {'c', 2}, {'?', 1}}));
  // The replies so far, the two STATS pages included; the repeat is not a
  // reply sent but one sent again.
  EXPECT_EQ(entries(stats(&a, net::kStatsPageReplies), net::kPageReplies),
            (Counts{{'K', 8}, {'N', 1}, {'q', 1}, {'e', 1}, {'F', 1}}));

  const Counts f = {{'g', 2}, {'R', 0}, {'N', 1}, {'q', 1}, {'w', 1}, {'i', 2}};
  const Counts g = {{'g', 1}, {'R', 1}, {'N', 0}, {'q', 0}, {'w', 0}, {'i', 0}};
  Packet_t page = stats(&a, net::kStatsFirstFeature);
  EXPECT_EQ(reply_text(page, net::kOffFeature, net::kLenFeature), "f");
  EXPECT_EQ(entries(page, net::kPageFeature), f);
  page = stats(&a, net::kStatsFirstFeature + 1);
  EXPECT_EQ(reply_text(page, net::kOffFeature, net::kLenFeature), "g");
  EXPECT_EQ(entries(page, net::kPageFeature), g);
  EXPECT_EQ(status(stats(&a, net::kStatsFirstFeature + 2)), 'E');
  EXPECT_EQ(entries(stats(&a, 0, "g"), net::kPageFeature), g);
  EXPECT_EQ(status(stats(&a, 0, "nope")), 'n');
  EXPECT_EQ(status(stats(&a, -1)), 'E');
}

}  // namespace
}  // namespace tlmd::testing
