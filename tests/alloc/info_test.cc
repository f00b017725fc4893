// The information queries in process: a pack that has lost its master, and
// the summary a feature shows of its packs.
#include "alloc/info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "net/packet.h"
#include "net/reply.h"
#include "support/state.h"

namespace tlmd::alloc {
namespace {

using testing::kHere;
using testing::kNow;

// Checks two read-only views of the catalogue: the state letter a ULIST request reports for a
// client, and the totals and texts feature_summary leaves in a Feature. The first goes through a
// real request and reply, so it needs the socket fixture; the second calls feature_summary
// directly and reads the Feature back.
class InfoUnitTest : public testing::ReplySocketTest {};

TEST_F(InfoUnitTest, UlistShowsAPackWithoutMasterAsD) {
  catalogue::Pack* pack = testing::add_test_pack("f", 1, 5);
  ASSERT_NE(pack, nullptr);
  long cid = 0;
  ASSERT_EQ(clients::DO_INIT(kNow, 42, kHere, 1, 0, "u", "h", "d", &cid), 'K');
  auto* g = static_cast<catalogue::Grant_t*>(std::calloc(1, sizeof(catalogue::Grant_t)));
  g->pack = pack;
  g->slot = 1;
  clients::append_grant(testing::FixtureWrite::key(), cid, g);
  catalogue::set_share_count(testing::FixtureWrite::key(), pack, 1, 1);
  testing::FixtureWrite::slot_use(pack, 1, 1);

  struct Case {
    net::Addr_t master;
    int32_t state;
    char shown;
  };
  for (const Case& k :
       {Case{kHere, clients::kActive, 'C'}, Case{kHere, clients::kHeld, 'H'},
        Case{net::Addr_t{}, clients::kActive, 'D'}, Case{net::Addr_t{}, clients::kHeld, 'D'}}) {
    pack->master = k.master;
    clients::set_state(cid, k.state);
    net::Request r = request(cid, net::kUlist);
    std::strcpy(r.feature, "f");
    r.arg = 1;
    ulist_request(r);
    net::Packet_t reply{};
    ASSERT_TRUE(receive(&reply));
    EXPECT_EQ(reply.b[net::kOffCode], net::kStOk);
    EXPECT_EQ(reply.b[net::kOffArg], k.shown) << "state " << k.state;
  }
  catalogue::set_share_count(testing::FixtureWrite::key(), pack, 1, 0);
  testing::FixtureWrite::slot_use(pack, 1, -1);
}

class SummaryTest : public testing::StateTest {};

TEST_F(SummaryTest, VendorDataIsWhatEveryPackThatHasSomeAgreesOn) {
  struct Case {
    std::vector<const char*> vendordata;  // one pack each; nullptr = none
    const char* summary;                  // nullptr = none
  };
  // A pack without data is skipped once the first pack has set a value, and a disagreement is
  // final: in the fifth case the closing "0501" does not bring the value back.
  const Case cases[] = {
      {{"0501", nullptr, "0501"}, "0501"},
      {{"0501", "0502"}, nullptr},
      {{"0501"}, "0501"},
      {{nullptr, "0501"}, nullptr},  // the first pack has none to start from
      {{"0501", "0501", "0502", "0501"}, nullptr},
      {{nullptr, nullptr}, nullptr},
  };
  for (const Case& k : cases) {
    // Packs left from the case before would add to the sums below.
    catalogue::reset_catalogue();
    uint32_t id = 0;
    for (const char* v : k.vendordata) {
      catalogue::PackSpec spec;
      spec.feature = "f";
      spec.id = ++id;
      spec.number = static_cast<int32_t>(id);
      spec.licenses = 3;
      spec.softlimit = 2;
      spec.vendordata = v;
      // Only later packs get an alias, which shows that the summary does not pick one up from
      // them.
      spec.alias = id == 1 ? "" : "later";
      ASSERT_EQ(catalogue::add_pack(spec), 0);
    }
    catalogue::Feature* f = catalogue::find_feature("f");
    feature_summary(f);
    std::string what = "packs " + std::to_string(k.vendordata.size());
    if (k.summary == nullptr)
      EXPECT_EQ(f->vendordata, nullptr) << what;
    else
      EXPECT_STREQ(f->vendordata, k.summary) << what;
    EXPECT_EQ(f->alias, nullptr) << "the first pack's alias is empty";
    // After the loop id equals the number of packs, so three packs give 9 licenses and a soft
    // limit of 6.
    EXPECT_EQ(f->licenses, static_cast<int32_t>(3 * id));
    EXPECT_EQ(f->softlimit, static_cast<int32_t>(2 * id));
  }
}

TEST_F(SummaryTest, SumsOfUnlimitedPacksStayInRange) {
  for (uint32_t id = 1; id <= 9; ++id) {
    ASSERT_NE(testing::add_test_pack("f", id, catalogue::kUnlimited), nullptr);
  }
  catalogue::Feature* f = catalogue::find_feature("f");
  feature_summary(f);
  // The total stops at the largest 32-bit value instead of wrapping to a negative count.
  EXPECT_EQ(f->licenses, INT32_MAX);
}

}  // namespace
}  // namespace tlmd::alloc
