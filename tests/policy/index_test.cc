// The index of the reservation chain by feature text, on random files: for
// any pack name and alias, the entries the index walk gives are exactly the
// entries of the chain naming the pack, in chain (file) order; each load and
// reload rebuilds it, and a load that stops keeps the old one.
#include <gtest/gtest.h>
#include <utime.h>

#include <random>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "policy/resvfile.h"
#include "support/state.h"

namespace tlmd::policy {
namespace {

constexpr unsigned kSeeds[] = {3, 8, 64, 1001, 65537};
// Names that differ only in case, length or one high byte.
const char* const kNames[] = {"f", "F", "ff", "al", "f\xe9", ""};

class ChainIndexTest : public testing::StateTest {
 protected:
  void load(const std::string& text, time_t mtime) {
    std::string path = dir.file("resv.txt");
    testing::write_file(path, text);
    utimbuf times{mtime, mtime};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    loadResvFile(path.c_str(), resv_file);
  }
};

std::vector<const Resv_t*> by_walk(const catalogue::Pack& pack) {
  std::vector<const Resv_t*> out;
  for (const Resv_t* e = resv_file.chain; e != nullptr; e = e->chain)
    if (catalogue::names_pack(e->feature, pack)) out.push_back(e);
  return out;
}

std::vector<const Resv_t*> by_index(const catalogue::Pack& pack) {
  std::vector<const Resv_t*> out;
  NamingWalk walk = entries_naming(pack);
  for (const Resv_t* e = next_entry(walk); e != nullptr; e = next_entry(walk)) out.push_back(e);
  return out;
}

TEST_F(ChainIndexTest, WalkGivesTheEntriesNamingThePackInChainOrder) {
  for (unsigned seed : kSeeds) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 6; ++round) {
      std::string text;
      int lines = static_cast<int>(rng() % 40);
      for (int i = 0; i < lines; ++i)
        text += std::string(kNames[rng() % 6]) + ":g" + std::to_string(i) +
                "::" + std::to_string(static_cast<int>(rng() % 5) - 1) + "\n";
      bool broken = rng() % 5 == 0;
      if (broken) text += "f:no-members\n";
      std::vector<const Resv_t*> before;
      for (const Resv_t* e = resv_file.chain; e != nullptr; e = e->chain) before.push_back(e);
      load(text, 1000 + round);
      ASSERT_EQ(chain_index_faults(), "");
      if (broken) {
        std::vector<const Resv_t*> after;
        for (const Resv_t* e = resv_file.chain; e != nullptr; e = e->chain) after.push_back(e);
        EXPECT_EQ(after, before) << "a load that stops keeps the old entries";
      }
      for (const char* name : kNames) {
        for (const char* alias : {static_cast<const char*>(nullptr), "al", "F", name, ""}) {
          catalogue::Pack pack{};
          pack.name = const_cast<char*>(name);
          pack.alias = const_cast<char*>(alias);
          EXPECT_EQ(by_index(pack), by_walk(pack))
              << "name \"" << name << "\" alias " << (alias != nullptr ? alias : "(none)");
          // Without an index (memory was short) the walk scans the chain.
          resv_file.indexed = false;
          EXPECT_EQ(by_index(pack), by_walk(pack)) << "scanned, name \"" << name << "\"";
          resv_file.indexed = true;
        }
      }
    }
    reset_resv_file(resv_file);
    EXPECT_TRUE(resv_file.by_feature.empty());
  }
}

// The check sees an index that no longer matches its chain.
TEST_F(ChainIndexTest, CheckReportsAChainChangedBehindTheIndex) {
  load("f:a::1\nal:b::2\nf:c::3\n", 1000);
  ASSERT_EQ(chain_index_faults(), "");
  Resv_t* first = resv_file.chain;
  resv_file.chain = first->chain;  // the head left out
  EXPECT_EQ(chain_index_faults(),
            "reserve chain entry 1 (al:b) not at its place in the index\n"
            "reserve chain entry 2 (f:c) not at its place in the index\n"
            "reserve index lists 2 entries for \"f\", the chain 1\n");
  resv_file.chain = first;
}

}  // namespace
}  // namespace tlmd::policy
