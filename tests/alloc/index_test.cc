// The slot indexes under the token allocator's own operations, on random
// sequences: grants (shared or not), returns that serve the queue, waiters
// set aside slots, stale set-asides purged, clients buried, and reservation
// files reloaded naming the packs by name and alias. After every step the
// bookkeeping check (which includes every index check) must be empty, and
// the slot find_slot picks must be the first free one by a walk.
#include <gtest/gtest.h>
#include <utime.h>

#include <random>
#include <string>
#include <vector>

#include "alloc/grant.h"
#include "alloc/release.h"
#include "alloc/slots.h"
#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "net/protocol.h"
#include "policy/resvfile.h"
#include "support/state.h"
#include "util/clock.h"

namespace tlmd::alloc {
namespace {

using catalogue::Pack;
using testing::kHere;

constexpr unsigned kSeeds[] = {1, 5, 42, 777, 31337};
const char* const kUsers[] = {"ann", "bob", "cat", "dan"};
const char* const kFiles[] = {
    "f:A:ann,bob:3\nal:B:cat:2\nf:X:dan:E\n",
    "al:A:ann:1\nf:all::4\n",
    "",
};

class AllocIndexTest : public testing::StateTest {
 protected:
  void load(const char* text, time_t mtime) {
    std::string path = dir.file("resv.txt");
    testing::write_file(path, text);
    utimbuf times{mtime, mtime};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    policy::loadResvFile(path.c_str(), policy::resv_file);
  }

  long join(std::mt19937& rng, int32_t pid) {
    const char* user = kUsers[rng() % 4];
    long cid = 0;
    EXPECT_EQ(clients::DO_INIT(util::now_seconds(), pid, kHere, 1, 0, user, "h", "d", &cid), 'K');
    return cid;
  }
};

long first_free_by_walk(const Pack& p) {
  for (long i = 1; i < p.numslots; ++i)
    if (catalogue::slot_is_free(p.slots[i])) return i;
  return p.numslots;  // the next grow's first slot
}

TEST_F(AllocIndexTest, RandomGrantsReturnsAndSetAsidesKeepTheIndexesRight) {
  // What the sequences went through, so that a sequence that never reaches
  // a case shows.
  long granted = 0, set_aside = 0, shared = 0;
  for (unsigned seed : kSeeds) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Pack* packs[] = {testing::add_test_pack("f", 2, 60), testing::add_test_pack("f", 1, 70, "al")};
    catalogue::Feature* f = packs[0]->feature;
    std::vector<long> cids;
    int32_t pid = 100;
    for (int i = 0; i < 6; ++i) cids.push_back(join(rng, ++pid));
    for (int step = 0; step < 500; ++step) {
      long cid = cids[rng() % cids.size()];
      const clients::Client& rec = clients::client_table.rec[cid];
      Pack* p = packs[rng() % 2];
      time_t now = util::now_seconds();
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          int32_t hold = 0;
          int32_t n = 1 + static_cast<int32_t>(rng() % 2);
          long want = first_free_by_walk(*p);
          long slot = find_slot(p, rec.who.user, rec.who.host, rec.addr, n, &hold);
          if (slot < 1) break;
          ASSERT_EQ(slot, want);
          uint32_t flags = rng() % 3 == 0 ? net::kFlagShared : 0;
          ASSERT_TRUE(give_client_feature(cid, p, slot, flags, rec.who.user, rec.who.host,
                                          rec.who.display, n, now));
          ++granted;
          break;
        }
        case 3:
          release_grant(cid, p, now, true);
          break;
        case 4:
          enqueue(f, cid, rec.pid, rec.addr, rec.handle, rec.who.user, rec.who.host,
                  rec.who.display, 1 + static_cast<int32_t>(rng() % 3), now);
          break;
        case 5:
          util::advance_test_clock(static_cast<time_t>(rng() % 120));
          purge_stale(p, util::now_seconds());
          break;
        case 6:
          if (rng() % 4 == 0) {
            // A buried client leaves its set-aside slots stale.
            clients::bury_client(cid, now);
            for (long& c : cids)
              if (c == cid) c = join(rng, ++pid);
          }
          break;
        default:
          if (rng() % 6 == 0) load(kFiles[rng() % 3], 1000 + step);
          break;
      }
      ASSERT_EQ(bookkeeping_faults(), "") << "step " << step;
      for (const Pack* q : packs) {
        set_aside += util::bits_count(q->set_aside_slots);
        shared += util::bits_count(q->shared_slots);
      }
    }
    // Each seed starts from a fresh state.
    TearDown();
    SetUp();
  }
  EXPECT_GT(granted, 500);
  EXPECT_GT(set_aside, 0);
  EXPECT_GT(shared, 0);
}

}  // namespace
}  // namespace tlmd::alloc
