/*
 * Writes pack files into a test directory, reads them with read_pack_file or load_packs, and
 * checks both the log and the catalogue that results. A line that can't be taken is logged with
 * the file's path and line number and skipped, and the read still returns true. False is for a
 * file that can't be opened or isn't a regular file. Packs stay in the shared state after a read,
 * so a test that loads one file after another calls reset_catalogue in between.
 */
#include "catalogue/packfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "catalogue/catalogue.h"
#include "log/log.h"
#include "redundancy/peers.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::catalogue {
namespace {

using testing::kNow;

class PackFileTest : public testing::StateTest {
 protected:
  // Verbosity 1 is needed because the message about a file that can't be opened is not logged at
  // 0, as the test of missing files shows.
  void SetUp() override {
    StateTest::SetUp();
    server.verbosity = 1;
    server.hostname = "thishost";
  }

  // Writes text as the pack file name and returns its path.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    testing::write_file(path, text);
    return path;
  }
};

TEST_F(PackFileTest, BadLinesAreLoggedAndSkipped) {
  // One byte over the limits of 32 for feature names and aliases and 64 for server names. An empty
  // server name is reported with the list cut to 64 bytes: the comma and 63 of the 65 letters.
  const std::string long33(33, 'a');
  const std::string long65(65, 'h');
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"PAK f 1 1 1", "expected PACK, found \"PAK\""},
      {"pack f 1 1 1", "expected PACK, found \"pack\""},
      {"PACK f 1 1", "missing fields: PACK <feature> <number>[.<subnumber>] <id> <count> expected"},
      {"PACK", "missing fields: PACK <feature> <number>[.<subnumber>] <id> <count> expected"},
      {"PACK " + long33 + " 1 1 1", "feature name longer than 32 bytes"},
      {"PACK f 1x 1 1", "bad pack number \"1x\": <number>[.<subnumber>] in decimal expected"},
      {"PACK f -1 1 1", "bad pack number \"-1\": <number>[.<subnumber>] in decimal expected"},
      {"PACK f 1. 1 1", "bad pack number \"1.\": <number>[.<subnumber>] in decimal expected"},
      {"PACK f .1 1 1", "bad pack number \".1\": <number>[.<subnumber>] in decimal expected"},
      {"PACK f 1.2.3 1 1", "bad pack number \"1.2.3\": <number>[.<subnumber>] in decimal expected"},
      {"PACK f 2147483648 1 1",
       "bad pack number \"2147483648\": <number>[.<subnumber>] in decimal expected"},
      {"PACK f 1.2147483648 1 1",
       "bad pack number \"1.2147483648\": <number>[.<subnumber>] in decimal expected"},
      {"PACK f 1 4294967296 1",
       "bad id \"4294967296\": 0 to 4294967295, decimal or 0x hexadecimal expected"},
      {"PACK f 1 0x100000000 1",
       "bad id \"0x100000000\": 0 to 4294967295, decimal or 0x hexadecimal expected"},
      {"PACK f 1 0x 1", "bad id \"0x\": 0 to 4294967295, decimal or 0x hexadecimal expected"},
      {"PACK f 1 0x1g 1", "bad id \"0x1g\": 0 to 4294967295, decimal or 0x hexadecimal expected"},
      {"PACK f 1 12a 1", "bad id \"12a\": 0 to 4294967295, decimal or 0x hexadecimal expected"},
      {"PACK f 1 -1 1", "bad id \"-1\": 0 to 4294967295, decimal or 0x hexadecimal expected"},
      {"PACK f 1 1 0", "count must be 1 to 268435454 or U"},
      {"PACK f 1 1 268435455", "count must be 1 to 268435454 or U"},
      {"PACK f 1 1 99999999999999999999999", "count must be 1 to 268435454 or U"},
      {"PACK f 1 1 u", "count must be 1 to 268435454 or U"},
      {"PACK f 1 1 -3", "count must be 1 to 268435454 or U"},
      {"PACK f 1 1 5x", "count must be 1 to 268435454 or U"},
      {"PACK f 1 1 1 softlimit=-1", "bad softlimit \"-1\": 0 or more expected"},
      {"PACK f 1 1 1 softlimit=", "bad softlimit \"\": 0 or more expected"},
      {"PACK f 1 1 1 softlimit=5k", "bad softlimit \"5k\": 0 or more expected"},
      {"PACK f 1 1 1 softlimit=2147483648", "bad softlimit \"2147483648\": 0 or more expected"},
      {"PACK f 1 1 1 alias=", "alias must be 1 to 32 bytes"},
      {"PACK f 1 1 1 alias=" + long33, "alias must be 1 to 32 bytes"},
      {"PACK f 1 1 1 vendordata=", "vendordata must be 1 to 94 bytes"},
      {"PACK f 1 1 1 vendordata=" + std::string(95, 'v'), "vendordata must be 1 to 94 bytes"},
      {"PACK f 1 1 1 servers=a,,b", "empty server name in \"a,,b\""},
      {"PACK f 1 1 1 servers=", "empty server name in \"\""},
      {"PACK f 1 1 1 servers=a,", "empty server name in \"a,\""},
      {"PACK f 1 1 1 servers=," + long65, "empty server name in \"," + long65.substr(0, 63) + "\""},
      {"PACK f 1 1 1 servers=a," + long65, "server name longer than 64 bytes"},
      {"PACK f 1 1 1 alias=a alias=b", "repeated option \"alias\""},
      {"PACK f 1 1 1 softlimit=1 servers=a softlimit=1", "repeated option \"softlimit\""},
      {"PACK f 1 1 1 servrs=a", "unknown keyword \"servrs\""},
      {"PACK f 1 1 1 Alias=a", "unknown keyword \"Alias\""},
      {"PACK f 1 1 1 =5", "unknown keyword \"\""},
      {"PACK f 1 1 1 softlimit", "expected keyword=value, found \"softlimit\""},
      {"PACK f 1 1 1 " + std::string(4096 - 13, 'x'), "line longer than 4095 bytes"},
      {"#" + std::string(4095, 'x'), "line longer than 4095 bytes"},
      {"PACK f 1 1 1 " + std::string(1 << 20, 'x'), "line longer than 4095 bytes"},
      {std::string("PACK f\0 1 1 1", 13), "line holds a NUL byte"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "bad" + std::to_string(++n);
    // A new file name for each case keeps the message of an earlier case, still in the log, from
    // matching this one.
    std::string path = write(name, c.line + "\nPACK ok 1 1 1\n");
    ASSERT_TRUE(read_pack_file(path.c_str())) << c.line;
    std::string want = path + ", line 1: " + c.error + ".\n";
    EXPECT_NE(logged().find(want), std::string::npos) << c.line << "\nwant: " << want;
    // The rest of the file is still read; the bad line added nothing.
    ASSERT_NE(feature_by_ordinal(1), nullptr) << c.line;
    EXPECT_STREQ(feature_by_ordinal(1)->name, "ok") << c.line;
    EXPECT_EQ(feature_by_ordinal(2), nullptr) << c.line;
    // Without this the "ok" found in the next round could be left over from this one, and its pack
    // would be a duplicate id.
    reset_catalogue();
  }
}

TEST_F(PackFileTest, GoodFileFillsTheCatalogue) {
  // Padded with spaces to exactly 4095 bytes, the longest line accepted: 15 bytes of text and 4080
  // spaces.
  std::string longest = "PACK edge 1 1 1";
  longest += std::string(4095 - longest.size(), ' ');
  // Mixes what the reader must put up with: blank and indented lines, tabs and runs of spaces
  // between fields, a carriage return before the line end, and no line end after the last line.
  std::string path = write("packs",
                           "# the packs of this site\n"
                           "\n"
                           "   \t \n"
                           "  # an indented comment\n"
                           "PACK beta 3 0x10 U softlimit=4 alias=b2 vendordata=05100203 "
                           "servers=h1,h2,h3\n"
                           "PACK beta 1.2 7 10\n"
                           "\tPACK  alpha\t2\t4294967295\t268435454   \r\n"
                           "PACK gamma 0.0 0XfF 1 softlimit=0\n" +
                               longest + "\n" + "PACK last 1 1 1");
  ASSERT_TRUE(read_pack_file(path.c_str()));
  // Complaints about a bad line carry ", line " and its number, so its absence shows that no line
  // was refused that way.
  EXPECT_EQ(logged().find(", line "), std::string::npos) << logged();

  // Ordinals start at 1 and follow the ids, not the file: id 7 comes after 0x10, which is 16, in
  // the file but is the first pack.
  const Pack* b1 = pack_of_feature("beta", 1);
  const Pack* b2 = pack_of_feature("beta", 2);
  ASSERT_NE(b1, nullptr);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(pack_of_feature("beta", 3), nullptr);

  EXPECT_EQ(b1->id, 7u);
  EXPECT_EQ(b1->number, 1);
  EXPECT_EQ(b1->subnumber, 2);
  EXPECT_EQ(b1->licenses, 10);
  // This line gave no options, so these are the defaults: no soft limit, and null rather than
  // empty strings for alias and vendordata.
  EXPECT_EQ(b1->softlimit, 0);
  EXPECT_EQ(b1->alias, nullptr);
  EXPECT_EQ(b1->vendordata, nullptr);
  EXPECT_EQ(b1->nservers, 1) << "served by this server alone";

  EXPECT_EQ(b2->id, 16u);
  EXPECT_EQ(b2->number, 3);
  // A pack number without a dot, here 3, gets subnumber 0.
  EXPECT_EQ(b2->subnumber, 0);
  EXPECT_EQ(b2->licenses, kUnlimited);
  EXPECT_EQ(b2->softlimit, 4);
  EXPECT_STREQ(b2->alias, "b2");
  EXPECT_STREQ(b2->vendordata, "05100203");
  EXPECT_EQ(b2->nservers, 3);

  const Pack* a = first_pack("alpha");
  ASSERT_NE(a, nullptr);
  // The highest id and the highest count are both accepted, and the blanks and carriage return
  // after the count are not taken as part of it.
  EXPECT_EQ(a->id, 4294967295u);
  EXPECT_EQ(a->number, 2);
  EXPECT_EQ(a->licenses, 268435454);

  const Pack* g = first_pack("gamma");
  ASSERT_NE(g, nullptr);
  // 0XfF is 255: the prefix and the digits may be in either case.
  EXPECT_EQ(g->id, 255u);
  EXPECT_EQ(g->number, 0);

  EXPECT_NE(first_pack("edge"), nullptr) << "a line of 4095 bytes is read";
  EXPECT_NE(first_pack("last"), nullptr) << "a last line without a line end is read";
  // The file holds six packs: two of beta and one each of alpha, gamma, edge and last. A seventh
  // would mean that a comment or blank line was taken for a pack.
  EXPECT_EQ(pack_by_ordinal(7), nullptr);
}

TEST_F(PackFileTest, DuplicateIdIsRejectedWithFileAndLine) {
  std::string path = write("packs",
                           "PACK f 1 5 1\n"
                           "PACK g 1 5 1\n"
                           "# same id as line 1\n"
                           "PACK f 2.1 5 3\n"
                           "PACK f 3 6 3\n");
  ASSERT_TRUE(read_pack_file(path.c_str()));
  EXPECT_NE(
      logged().find(": Duplicate License Pack " + path + ":4 rejected: same ID as Pack 01.0.\n"),
      std::string::npos)
      << logged();
  EXPECT_EQ(pack_by_number("f", 2, 1), nullptr);
  EXPECT_NE(pack_by_number("f", 3, 0), nullptr) << "the lines after it are still read";
  EXPECT_NE(first_pack("g"), nullptr) << "the same id in another feature is accepted";
}

TEST_F(PackFileTest, MissingOrUnreadableFileFails) {
  std::string missing = dir.file("missing");
  EXPECT_FALSE(read_pack_file(missing.c_str()));
  EXPECT_NE(logged().find(": Can't open pack file \"" + missing + "\": "), std::string::npos)
      << logged();

  EXPECT_FALSE(read_pack_file(dir.path.c_str())) << "a directory is no pack file";
  EXPECT_NE(logged().find("pack file \"" + dir.path + "\": Is a directory"), std::string::npos)
      << logged();
  std::string fifo = dir.file("fifo");
  // Opening a FIFO to read normally waits until something opens it to write, and nothing here
  // does, so a plain blocking open would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_pack_file(fifo.c_str())) << "a FIFO with no writer must not block";
  EXPECT_NE(logged().find("pack file \"" + fifo + "\": Not a regular file"), std::string::npos)
      << logged();
  EXPECT_EQ(state.features, nullptr);

  server.verbosity = 0;
  // Starts the log afresh, so that the messages of the three failures above don't count in the
  // check for an empty log.
  logging::log_open("w");
  EXPECT_FALSE(read_pack_file(missing.c_str()));
  EXPECT_EQ(logged(), "") << "the message is at verbosity 1";
}

// A file of 100,000 packs loads whole and fast; a file that grows while it
// is read is read up to the size it had when opened, so the load ends.
TEST_F(PackFileTest, LargeAndGrowingFilesAreReadInBoundedTime) {
  // As start-up reads the file: each server name is looked up once.
  server.hostname = "localhost";
  // Paired with forget_names below, after the second read, so both reads run with the names
  // remembered.
  redundancy::remember_names();
  std::string text;
  // Each pack has its own feature, so finding f100000 below shows that the last line was reached.
  for (int i = 1; i <= 100000; ++i) text += "PACK f" + std::to_string(i) + " 1 1 1\n";
  std::string path = write("large", text);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(read_pack_file(path.c_str()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_NE(first_pack("f100000"), nullptr);
  reset_catalogue();

  std::string growing = write("growing", "PACK g 1 1 1\n");
  std::atomic<bool> stop{false};
  // Appends packs with ids 2, 3 and so on until told to stop, so the file has no fixed end while
  // it is being read. Output is buffered, so the size seen at opening may fall inside a line; that
  // is why only the result and the presence of a pack are checked.
  std::thread writer([&] {
    FILE* f = std::fopen(growing.c_str(), "a");
    for (int i = 2; f != nullptr && !stop; ++i) std::fprintf(f, "PACK g %d 1 1\n", i);
    if (f != nullptr) std::fclose(f);
  });
  // Let the file grow a while before it is opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool ok = read_pack_file(growing.c_str());
  // Set only after the read returns, so the file keeps growing throughout it. The result is
  // checked after the join, since leaving the test with the thread still joinable would end the
  // process.
  stop = true;
  writer.join();
  redundancy::forget_names();
  EXPECT_TRUE(ok);
  EXPECT_NE(first_pack("g"), nullptr);
}

TEST_F(PackFileTest, LoadPacksReadsThePackFileSetting) {
  // Without a pack file set, load_packs logs that and leaves the catalogue empty; nothing else is
  // needed before the second call.
  load_packs();
  EXPECT_NE(logged().find(": No pack file.\n"), std::string::npos) << logged();
  EXPECT_EQ(state.features, nullptr);

  server.pack_file = write("packs", "PACK f 1 1 2\nPACK g 1 1 2\n");
  load_packs();
  EXPECT_NE(first_pack("f"), nullptr);
  EXPECT_NE(first_pack("g"), nullptr);
}

}  // namespace
}  // namespace tlmd::catalogue
