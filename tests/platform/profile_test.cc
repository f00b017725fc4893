// The INI profile stand-in: reads, writes that keep the rest of the file,
// and atomic replacement.

#include "platform/profile.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/e2e.h"

namespace tlmd::platform {
namespace {

using tlmd::testing::read_file;
using tlmd::testing::TempDir;
using tlmd::testing::write_file;

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TLMD_CONFIG_DIR", dir.path.c_str(), 1); }
  void TearDown() override { unsetenv("TLMD_CONFIG_DIR"); }
  std::string get(const char* key, const char* def = "", int size = 128) {
    char buf[256];
    profile_get("Orva LM", key, def, buf, size);
    return buf;
  }
  TempDir dir;
};

TEST_F(ProfileTest, PathIsTheServiceNameInTheConfigDirectory) {
  EXPECT_EQ(profile_path(), dir.path + "/Orva LM.ini");
  unsetenv("TLMD_CONFIG_DIR");
  EXPECT_EQ(profile_path(), "/etc/tlmd/Orva LM.ini");
}

TEST_F(ProfileTest, ReadsKeysOfItsSectionOnly) {
  write_file(profile_path(),
             "[Other]\nVerbosity=9\n[Orva LM]\nverbosity = 5\nLogFile=/var/log/x.log\n");
  EXPECT_EQ(get("Verbosity"), "5") << "keys match without regard to case";
  EXPECT_EQ(get("LogFile"), "/var/log/x.log");
  EXPECT_EQ(get("Zombie", "dflt"), "dflt");
}

TEST_F(ProfileTest, MissingFileGivesTheDefault) { EXPECT_EQ(get("Verbosity", "3"), "3"); }

TEST_F(ProfileTest, LongValueIsCutToTheBuffer) {
  write_file(profile_path(), "[Orva LM]\nLogFile=" + std::string(300, 'x') + "\n");
  EXPECT_EQ(get("LogFile", "", 128), std::string(127, 'x'));
}

TEST_F(ProfileTest, WriteKeepsOtherLinesAndLeavesNoTemporaryFile) {
  write_file(profile_path(),
             "; site settings\n[Orva LM]\n; chatty for now\nVerbosity=9\nLogFile=/l.log\n"
             "[Other]\nKey=v\n");
  ASSERT_TRUE(profile_put("Orva LM", "Verbosity", "5"));
  std::string text = read_file(profile_path());
  EXPECT_NE(text.find("; site settings"), std::string::npos) << text;
  EXPECT_NE(text.find("; chatty for now"), std::string::npos) << text;
  EXPECT_NE(text.find("LogFile"), std::string::npos) << text;
  EXPECT_NE(text.find("[Other]"), std::string::npos) << text;
  EXPECT_EQ(get("Verbosity"), "5");
  EXPECT_EQ(get("LogFile"), "/l.log");

  int entries = 0;
  DIR* d = opendir(dir.path.c_str());
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 1);
}

TEST_F(ProfileTest, WriteCreatesTheFile) {
  ASSERT_TRUE(profile_put("Orva LM", "Verbosity", "7"));
  EXPECT_EQ(get("Verbosity"), "7");
}

TEST_F(ProfileTest, WriteIntoMissingDirectoryFails) {
  setenv("TLMD_CONFIG_DIR", (dir.path + "/missing").c_str(), 1);
  EXPECT_FALSE(profile_put("Orva LM", "Verbosity", "7"));
}

}  // namespace
}  // namespace tlmd::platform
