// The information queries seen from outside: ULIST walking the holders of a
// feature, FEATUREINFO and PACKINFO with what the asking client could get,
// against a real server with packs and reservations made by the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;

// Reply offsets of the information queries.
constexpr int kOffGroup = 70, kOffState = 190, kOffHoldUntil = 191, kOffSlotTokens = 206;
constexpr int kOffUlistNumber = 216, kOffUlistSub = 220, kOffLid = 224, kOffShares = 226;
constexpr int kOffLicenses = 190, kOffTotalResv = 198, kOffInUseResv = 206, kOffInUseFree = 216;
constexpr int kOffAlias = 224, kOffSoftLimit = 430, kOffNumber = 438, kOffSub = 442;
constexpr int kOffReserved = 478, kOffAvailable = 486;
constexpr int kOffReqNumber = 206, kOffReqSub = 216;

uint32_t binary_at(const Packet_t& p, int offset, int width) {
  return net::le_get(p.b + offset, width);
}

class InfoTest : public GrantServerTest {
 protected:
  // An information query as client c: the feature (or data name) at 38 and
  // the hex(32) start or ordinal at 190; PACKINFO's number and subnumber.
  Packet_t query(ProtoClient* c, char code, const std::string& feature, long arg,
                 uint32_t number = 0, uint32_t sub = 0) {
    Packet_t req = request(c, code);
    put_feature(&req, feature);
    put_arg_hex(&req, arg);
    net::le_put(req.b + kOffReqNumber, number, 4);
    net::le_put(req.b + kOffReqSub, sub, 4);
    Packet_t reply{};
    EXPECT_TRUE(transact(c, req, &reply));
    return reply;
  }
  Packet_t ulist(ProtoClient* c, const std::string& feature, long start) {
    return query(c, net::kUlist, feature, start);
  }
};

TEST_F(InfoTest, UlistWalksTheHoldersOneClientAtATime) {
  write_file(s.dir.file("resv.txt"), "f:team:u3:1\n");
  start("PACK f 1.2 1 5\nPACK f 2 2 5\nPACK g 3 1 5\n", {"ResourceFile=" + s.dir.file("resv.txt")});
  std::vector<std::unique_ptr<ProtoClient>> c;
  for (int i = 1; i <= 7; ++i) {
    c.push_back(std::make_unique<ProtoClient>());
    join(c.back().get(), "u" + std::to_string(i));
    ASSERT_EQ(c.back()->cid, i);
  }
  ProtoClient& three = *c[2];
  ProtoClient& seven = *c[6];
  three.display = ":3";
  ASSERT_EQ(status(get(&three, "f", 0)), 'K');
  ASSERT_EQ(status(get(c[4].get(), "g", 0)), 'K') << "another feature is never listed";
  ASSERT_EQ(status(get(&seven, "f", kShared)), 'K');
  ASSERT_EQ(status(get(&seven, "f", kCount, 2)), 'K') << "a second grant of the feature";

  Packet_t r = ulist(c[0].get(), "f", 1);
  ASSERT_EQ(status(r), 'K');
  EXPECT_EQ(r.b[net::kOffMarker], 'U');
  EXPECT_EQ(reply_hex(r, net::kOffCid, 4), 3) << "the listed client's CID";
  EXPECT_EQ(binary_at(r, net::kOffHandle, 2), three.handle);
  EXPECT_EQ(reply_text(r, net::kOffUser, 10), "u3");
  EXPECT_EQ(reply_text(r, net::kOffHost, 64), "testhost");
  EXPECT_EQ(reply_text(r, net::kOffDisplay, 64), ":3");
  EXPECT_EQ(reply_hex(r, net::kOffPid, 6), three.pid);
  EXPECT_GT(reply_hex(r, 174, 8), 0) << "alive time";
  EXPECT_GT(reply_hex(r, 182, 8), 0) << "started time";
  EXPECT_EQ(r.b[kOffState], 'C');
  EXPECT_EQ(reply_text(r, kOffGroup, 20), "team") << "the slot is charged to u3's reservation";
  EXPECT_EQ(binary_at(r, kOffSlotTokens, 4), 1u);
  EXPECT_EQ(binary_at(r, kOffUlistNumber, 4), 1u);
  EXPECT_EQ(binary_at(r, kOffUlistSub, 4), 2u);
  EXPECT_EQ(binary_at(r, kOffLid, 2), 1u);
  EXPECT_EQ(binary_at(r, kOffShares, 2), 0u) << "not a shared slot";

  r = ulist(c[0].get(), "f", 4);
  ASSERT_EQ(status(r), 'K');
  EXPECT_EQ(reply_hex(r, net::kOffCid, 4), 7);
  EXPECT_EQ(binary_at(r, kOffSlotTokens, 4), 1u) << "the first grant, not the 2-token one";
  EXPECT_EQ(binary_at(r, kOffShares, 2), 1u) << "a shared slot carries its share count";
  EXPECT_EQ(reply_text(r, kOffGroup, 20), "");

  EXPECT_EQ(status(ulist(c[0].get(), "f", 8)), 'E');
  EXPECT_EQ(status(ulist(c[0].get(), "nosuch", 1)), 'E');
  for (long start : {0L, -1L, 50L, 0x7fffffffL})
    EXPECT_EQ(status(ulist(c[0].get(), "f", start)), 'I') << "start " << start;
  EXPECT_EQ(status(ulist(c[0].get(), "f", 49)), 'E') << "the table's last CID is a start";

  // A client that leaves with a hold is listed as held, with its hold's end.
  Packet_t req = request(&three, net::kSetHold);
  put_arg_hex(&req, 600);
  Packet_t reply{};
  ASSERT_TRUE(transact(&three, req, &reply));
  ASSERT_EQ(simple_request(&three, net::kBye), 'K');
  r = ulist(c[0].get(), "f", 1);
  ASSERT_EQ(status(r), 'K');
  EXPECT_EQ(reply_hex(r, net::kOffCid, 4), 3);
  EXPECT_EQ(r.b[kOffState], 'H');
  EXPECT_GE(reply_hex(r, kOffHoldUntil, 8), reply_hex(r, 174, 8) + 600);
}

// Packs for the FEATUREINFO and PACKINFO cases. Features in name order:
// f (three packs), g (unlimited), h, r.
constexpr char kInfoPacks[] =
    "PACK f 1 1 10 softlimit=8 alias=fa vendordata=0501\n"
    "PACK f 2 2 5 vendordata=0501\n"
    "PACK f 3.2 3 3\n"
    "PACK g 4 1 U\n"
    "PACK h 5 1 2 vendordata=0501\n"
    "PACK h 6 2 2 vendordata=0502\n"
    "PACK r 7 1 10\n";
// Alice has 4 of r; carol 2 until the entry that excludes her and bob.
constexpr char kInfoResv[] =
    "r:team:alice:4\n"
    "r:c1:carol:2\n"
    "r:out:bob,carol:E\n";

class InfoQueryTest : public InfoTest {
 protected:
  void SetUp() override {
    write_file(s.dir.file("resv.txt"), kInfoResv);
    start(kInfoPacks, {"ResourceFile=" + s.dir.file("resv.txt")});
    join(&me, "dave");
  }
  Packet_t featureinfo(const std::string& feature, long ordinal) {
    return query(&me, net::kFeatureInfo, feature, ordinal);
  }
  Packet_t packinfo(const std::string& feature, long ordinal, uint32_t number = 0,
                    uint32_t sub = 0) {
    return query(&me, net::kPackInfo, feature, ordinal, number, sub);
  }
  ProtoClient me;
};

TEST_F(InfoQueryTest, FeatureInfoSummarisesThePacks) {
  Packet_t r = featureinfo("f", 0);
  ASSERT_EQ(status(r), 'K');
  EXPECT_EQ(r.b[net::kOffMarker], 'i');
  EXPECT_EQ(reply_text(r, net::kOffFeature, 32), "f");
  EXPECT_EQ(reply_text(r, net::kOffInfoText, 94), "0501") << "0501, none, 0501";
  EXPECT_EQ(reply_hex(r, kOffLicenses, 8), 18);
  EXPECT_EQ(reply_hex(r, kOffTotalResv, 8), 0);
  EXPECT_EQ(reply_text(r, kOffAlias, 32), "fa") << "the first pack's alias";
  EXPECT_EQ(reply_hex(r, kOffSoftLimit, 8), 8);
  EXPECT_EQ(reply_hex(r, kOffAvailable, 8), 18);
  EXPECT_EQ(reply_hex(r, kOffReserved, 8), 0);

  r = featureinfo("h", 0);
  ASSERT_EQ(status(r), 'K');
  EXPECT_EQ(reply_text(r, net::kOffInfoText, 94), "") << "0501 and 0502 disagree";
  EXPECT_EQ(reply_text(r, kOffAlias, 32), "");

  r = featureinfo("g", 0);
  ASSERT_EQ(status(r), 'K');
  EXPECT_EQ(reply_text(r, kOffLicenses, 8), "fffffff");
  EXPECT_EQ(reply_hex(r, kOffAvailable, 8), 268435455) << "unlimited";

  // By ordinal, in name order, when the name is empty.
  struct Case {
    long ordinal;
    char status;
    const char* name;
  };
  for (const Case& k : {Case{1, 'K', "f"}, Case{2, 'K', "g"}, Case{4, 'K', "r"}, Case{5, 'E', ""},
                        Case{0, 'E', ""}, Case{-1, 'E', ""}}) {
    r = featureinfo("", k.ordinal);
    EXPECT_EQ(status(r), k.status) << "ordinal " << k.ordinal;
    EXPECT_EQ(reply_text(r, net::kOffFeature, 32), k.name) << "ordinal " << k.ordinal;
  }
  EXPECT_EQ(status(featureinfo("nosuch", 1)), 'n');
}

TEST_F(InfoQueryTest, ReservedAndAvailableAreTheRequesters) {
  struct Case {
    const char* user;
    long reserved;
    long available;
  };
  // r has 10 tokens, 6 of them reserved: 4 for alice, 2 for carol.
  for (const Case& k :
       {Case{"alice", 4, 8}, Case{"dave", 0, 4}, Case{"bob", 0xffffffffL, 0} /* excluded */,
        Case{"carol", 2, 2} /* counted up to the excluding entry */}) {
    ProtoClient c;
    join(&c, k.user);
    for (char code : {net::kFeatureInfo, net::kPackInfo}) {
      Packet_t r = query(&c, code, "r", 0);
      ASSERT_EQ(status(r), 'K') << k.user << " " << code;
      EXPECT_EQ(reply_hex(r, kOffTotalResv, 8), 6);
      EXPECT_EQ(static_cast<uint32_t>(reply_hex(r, kOffReserved, 8)),
                static_cast<uint32_t>(k.reserved))
          << k.user << " " << code;
      EXPECT_EQ(reply_hex(r, kOffAvailable, 8), k.available) << k.user << " " << code;
    }
    if (k.reserved == 0xffffffffL) {
      EXPECT_EQ(reply_text(query(&c, net::kFeatureInfo, "r", 0), kOffReserved, 8), "ffffffff");
    }
  }

  // Tokens in use: alice's comes from her reservation, dave's from the free
  // pool.
  ProtoClient alice;
  join(&alice, "alice");
  ASSERT_EQ(status(get(&alice, "r", 0)), 'K');
  ASSERT_EQ(status(get(&me, "r", kCount, 2)), 'K');
  Packet_t r = featureinfo("r", 0);
  EXPECT_EQ(reply_hex(r, kOffInUseResv, 8), 1);
  EXPECT_EQ(reply_hex(r, kOffInUseFree, 8), 2);
  EXPECT_EQ(reply_hex(r, kOffAvailable, 8), 2) << "dave: 4 free less his 2";
}

TEST_F(InfoQueryTest, PackInfoFindsThePack) {
  struct Case {
    const char* feature;
    long ordinal;
    uint32_t number, sub;
    char status;
    const char* name;
    uint32_t found_number;
  };
  const Case cases[] = {
      {"", 0, 0, 0, 'K', "f", 1},       // the first pack of the first feature
      {"", 4, 0, 0, 'K', "g", 4},       // the catalogue's fourth pack
      {"f", 2, 0, 0, 'K', "f", 2},      // the feature's second pack
      {"f", 0, 0, 0, 'K', "f", 1},      // the feature's first pack
      {"f", 0, 3, 2, 'K', "f", 3},      // by number and subnumber
      {"f", 0, 3, 0, 'n', "", 0},       // no pack 3.0
      {"f", 0, 9, 0, 'n', "", 0},       // no pack 9
      {"f", 4, 0, 0, 'E', "", 0},       // past the feature's last pack
      {"", 8, 0, 0, 'E', "", 0},        // past the catalogue's last pack
      {"nosuch", 0, 0, 0, 'n', "", 0},  // unknown feature
      {"nosuch", 1, 0, 0, 'E', "", 0},  // an ordinal walk ends
      {"nosuch", 0, 1, 0, 'n', "", 0},
  };
  for (const Case& k : cases) {
    Packet_t r = packinfo(k.feature, k.ordinal, k.number, k.sub);
    std::string what = std::string(k.feature) + " #" + std::to_string(k.ordinal) + " " +
                       std::to_string(k.number) + "." + std::to_string(k.sub);
    ASSERT_EQ(status(r), k.status) << what;
    EXPECT_EQ(r.b[net::kOffMarker], 'p') << what;
    if (k.status != 'K') continue;
    EXPECT_EQ(reply_text(r, net::kOffFeature, 32), k.name) << what;
    EXPECT_EQ(binary_at(r, kOffNumber, 4), k.found_number) << what;
  }

  Packet_t r = packinfo("f", 1);
  EXPECT_EQ(reply_text(r, net::kOffInfoText, 94), "0501");
  EXPECT_EQ(reply_text(r, kOffAlias, 32), "fa");
  EXPECT_EQ(reply_hex(r, kOffLicenses, 8), 10);
  EXPECT_EQ(reply_hex(r, kOffSoftLimit, 8), 8);
  EXPECT_EQ(binary_at(r, kOffSub, 4), 0u);
  r = packinfo("f", 3);
  EXPECT_EQ(reply_text(r, net::kOffInfoText, 94), "") << "a pack without vendor data";
  EXPECT_EQ(reply_text(r, kOffAlias, 32), "");
  EXPECT_EQ(binary_at(r, kOffSub, 4), 2u);
}

TEST_F(InfoQueryTest, PackInfoSplitsTokensInUseBySlotIndex) {
  // r reserves 6 of its 10 tokens; slots 1..6 count as the reserved share.
  std::vector<std::unique_ptr<ProtoClient>> users;
  for (int i = 0; i < 7; ++i) {
    users.push_back(std::make_unique<ProtoClient>());
    join(users.back().get(), "alice");
    ASSERT_EQ(status(get(users.back().get(), "r", 0)), 'K') << i;
  }
  Packet_t r = packinfo("r", 1);
  ASSERT_EQ(status(r), 'K');
  EXPECT_EQ(reply_hex(r, kOffInUseResv, 8), 6);
  EXPECT_EQ(reply_hex(r, kOffInUseFree, 8), 1);
}

}  // namespace
}  // namespace tlmd::testing
