// The index of the reservation chain by feature text, on random files: for
// any pack name and alias, the entries the index walk gives are exactly the
// entries of the chain naming the pack, in chain (file) order; each load and
// reload rebuilds it, and a load that stops keeps the old one. The member
// index gives, for any requester, exactly the entries naming the pack that
// include it, with their places in the walk over all of them.
#include <gtest/gtest.h>
#include <utime.h>

#include <random>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "policy/resvfile.h"
#include "support/state.h"
#include "util/server.h"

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

// Member items: users, hosts, "@" alone, address patterns (one malformed,
// which matches every address), and items past the 78-character cut.
const std::string kLong(90, 'x');
const std::string kItems[] = {"ann",       "bob",   "@h1", "@h2",       "@",          "@127.0.0.1",
                              "@10.*.*.*", "@10.*", kLong, "@" + kLong, "ann" + kLong};
const char* const kSeparators[] = {",", " ", ", ", "\t", "\xe9", ",,"};
const std::string kUsers[] = {
    "ann", "bob", "", kLong.substr(0, 78), kLong, "ann" + kLong.substr(0, 75)};
const std::string kHosts[] = {"h1", "h2", "", kLong.substr(0, 77), "127.0.0.1"};
const net::Addr_t kAddrs[] = {net::addr_from(0x7F000001), net::addr_from(0x0A010203),
                              net::addr_from(0xC0A80001)};

// A random members text of zero to three items.
std::string random_members(std::mt19937& rng) {
  std::string members;
  int items = static_cast<int>(rng() % 4);
  for (int k = 0; k < items; ++k) {
    if (k > 0 || rng() % 4 == 0) members += kSeparators[rng() % 6];
    members += kItems[rng() % 11];
  }
  return members;
}

// Random lines naming f, al or g, in any count and with or without a hold.
std::string random_file(std::mt19937& rng, int lines) {
  const char* const features[] = {"f", "al", "g"};
  const char* const counts[] = {"-1", "E", "0", "1", "2", "5", "2147483647"};
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += features[rng() % 3];
    text += ":g";
    text += std::to_string(i);
    text += ':';
    text += random_members(rng);
    text += ':';
    text += counts[rng() % 7];
    if (rng() % 2 == 0) {
      text += ':';
      text += std::to_string(rng() % 100);
    }
    text += "\n";
  }
  return text;
}

// The entries naming pack that include the requester, each with the number
// of entries naming the pack ahead of it and their positive counts summed.
struct Placed {
  const Resv_t* entry;
  long before;
  int64_t reserved_before;
  bool operator==(const Placed&) const = default;
};

std::vector<Placed> including_by_walk(const catalogue::Pack& pack, const char* user,
                                      const char* host, const net::Addr_t& addr) {
  std::vector<Placed> out;
  long before = 0;
  int64_t reserved = 0;
  for (const Resv_t* e : by_walk(pack)) {
    if (matchResvMembers(user, host, addr, *e)) out.push_back(Placed{e, before, reserved});
    ++before;
    if (e->qty > 0) reserved += e->qty;
  }
  return out;
}

std::vector<Placed> including_by_index(const catalogue::Pack& pack, const char* user,
                                       const char* host, const net::Addr_t& addr) {
  std::vector<Placed> out;
  IncludingWalk walk = entries_including(pack, user, host, addr);
  for (const Resv_t* e = next_including(walk); e != nullptr; e = next_including(walk))
    out.push_back(Placed{e, walk.before, walk.reserved_before});
  return out;
}

TEST_F(ChainIndexTest, MemberIndexGivesTheEntriesThatIncludeTheRequester) {
  server.verbosity = 0;
  long found = 0;
  for (unsigned seed : kSeeds) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 8; ++round) {
      load(random_file(rng, static_cast<int>(rng() % 60)), 1000 + round);
      ASSERT_EQ(chain_index_faults(), "");
      for (const char* alias : {static_cast<const char*>(nullptr), "al", "f"}) {
        catalogue::Pack pack{};
        pack.name = const_cast<char*>("f");
        pack.alias = const_cast<char*>(alias);
        for (const std::string& user : kUsers) {
          for (const std::string& host : kHosts) {
            const net::Addr_t& addr = kAddrs[rng() % 3];
            std::vector<Placed> want = including_by_walk(pack, user.c_str(), host.c_str(), addr);
            found += static_cast<long>(want.size());
            ASSERT_EQ(including_by_index(pack, user.c_str(), host.c_str(), addr), want)
                << "user \"" << user << "\" host \"" << host << "\"";
            resv_file.indexed = false;
            EXPECT_EQ(including_by_index(pack, user.c_str(), host.c_str(), addr), want)
                << "scanned";
            resv_file.indexed = true;
          }
        }
      }
    }
  }
  EXPECT_GT(found, 1000);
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

// The check sees counts and members changed behind the index.
TEST_F(ChainIndexTest, CheckReportsEntriesChangedBehindTheMemberIndex) {
  load("f:a:ann,@h1:1\nf:b::2\n", 1000);
  ASSERT_EQ(chain_index_faults(), "");
  Resv_t* first = resv_file.chain;
  first->qty = 3;
  EXPECT_EQ(chain_index_faults(), "reserve index counts for \"f\" differ from its entries\n");
  first->qty = 1;
  char* members = first->members;
  char other[] = "ann,@h2";
  first->members = other;
  EXPECT_EQ(chain_index_faults(), "reserve member index for \"f\" differs from its entries\n");
  first->members = members;
  EXPECT_EQ(chain_index_faults(), "");
}

}  // namespace
}  // namespace tlmd::policy
