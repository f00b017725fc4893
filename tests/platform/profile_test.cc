// The INI profile stand-in: reads, writes that keep the rest of the file,
// and atomic replacement.

#include "platform/profile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace tlmd::platform {
namespace {

using tlmd::testing::read_file;
using tlmd::testing::TempDir;
using tlmd::testing::write_file;

// Points TLMD_CONFIG_DIR at a fresh temporary directory for each test, so profile_path() leads
// there and no test sees another's file. The directory is a member and therefore exists before
// SetUp and until after TearDown.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TLMD_CONFIG_DIR", dir.path.c_str(), 1); }
  void TearDown() override { unsetenv("TLMD_CONFIG_DIR"); }
  // size is what profile_get is told about the buffer, so it must not exceed the 256 bytes of buf.
  std::string get(const char* key, const char* def = "", int size = 128) {
    char buf[256];
    profile_get("Orva LM", key, def, buf, size);
    return buf;
  }
  TempDir dir;
};

TEST_F(ProfileTest, PathIsTheServiceNameInTheConfigDirectory) {
  EXPECT_EQ(profile_path(), dir.path + "/Orva LM.ini");
  // Only the fallback path is computed here; no file under /etc is read or written.
  unsetenv("TLMD_CONFIG_DIR");
  EXPECT_EQ(profile_path(), "/etc/tlmd/Orva LM.ini");
}

TEST_F(ProfileTest, ReadsKeysOfItsSectionOnly) {
  // The value 9 in [Other] comes first, so reading 5 shows that the section is respected. The
  // blanks around the equals sign are not part of the value.
  write_file(profile_path(),
             "[Other]\nVerbosity=9\n[Orva LM]\nverbosity = 5\nLogFile=/var/log/x.log\n");
  EXPECT_EQ(get("Verbosity"), "5") << "keys match without regard to case";
  EXPECT_EQ(get("LogFile"), "/var/log/x.log");
  EXPECT_EQ(get("Zombie", "dflt"), "dflt");
}

TEST_F(ProfileTest, MissingFileGivesTheDefault) { EXPECT_EQ(get("Verbosity", "3"), "3"); }

TEST_F(ProfileTest, LongValueIsCutToTheBuffer) {
  write_file(profile_path(), "[Orva LM]\nLogFile=" + std::string(300, 'x') + "\n");
  // The size includes the terminator: 128 bytes hold 127 characters.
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

  // Skipping names that begin with a dot drops the two directory links, so the one entry left is
  // the profile itself.
  int entries = 0;
  DIR* d = opendir(dir.path.c_str());
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 1);
}

// Setting a key changes the bytes of its value and nothing else: the key's
// line (the last one when it is there twice, as that one is read), else a
// new line at the end of its section, else a new section at the end.
TEST_F(ProfileTest, WriteChangesOnlyTheLineOfItsKey) {
  struct Case {
    const char* name;
    // A std::string, because the NUL row needs an explicit length. Its 20 bytes before and 29
    // after both include the literal's closing zero; the nine added are a newline and Zombie=5.
    std::string before;
    const char* key;
    std::string after;
  };
  // A new key goes right after the last key of its section, ahead of blank lines and comments that
  // follow. Added lines take the file's line ending, CRLF included, and a file without a final
  // newline stays without one, while an empty file gets one.
  const Case cases[] = {
      {"comments at the end", "; top\n[Orva LM]\nVerbosity=3\n\n; trailing\n;last", "Verbosity",
       "; top\n[Orva LM]\nVerbosity=5\n\n; trailing\n;last"},
      {"spaces around =", "[Orva LM]\n  verbosity =\t3  \nLogFile = x\n", "Verbosity",
       "[Orva LM]\n  verbosity =\t5  \nLogFile = x\n"},
      {"empty value", "[Orva LM]\nVerbosity=\n", "Verbosity", "[Orva LM]\nVerbosity=5\n"},
      {"duplicate key", "[Orva LM]\nVerbosity=1\nVerbosity = 2\n", "Verbosity",
       "[Orva LM]\nVerbosity=1\nVerbosity = 5\n"},
      {"CRLF, key missing", "[Orva LM]\r\nLogFile=x\r\n; note\r\n", "Zombie",
       "[Orva LM]\r\nLogFile=x\r\nZombie=5\r\n; note\r\n"},
      {"key missing before the next section", "[Orva LM]\nLogFile=x\n\n[Other]\nZombie=1\n",
       "Zombie", "[Orva LM]\nLogFile=x\nZombie=5\n\n[Other]\nZombie=1\n"},
      {"key missing, no final newline", "[Orva LM]\nLogFile=x", "Zombie",
       "[Orva LM]\nLogFile=x\nZombie=5"},
      {"section missing", "; top\n[Other]\nk=v\n", "Zombie",
       "; top\n[Other]\nk=v\n[Orva LM]\nZombie=5\n"},
      {"section missing, CRLF, no final newline", "[Other]\r\nk=v", "Zombie",
       "[Other]\r\nk=v\r\n[Orva LM]\r\nZombie=5"},
      {"empty file", "", "Zombie", "[Orva LM]\nZombie=5\n"},
      // The reader stops at a NUL byte: the new line goes before it.
      {"NUL byte", std::string("[Orva LM]\nPort=70\0x", 20), "Zombie",
       std::string("[Orva LM]\nPort=70\nZombie=5\0x", 29)},
  };
  for (const Case& c : cases) {
    write_file(profile_path(), c.before);
    ASSERT_TRUE(profile_put("Orva LM", c.key, "5")) << c.name;
    EXPECT_EQ(read_file(profile_path()), c.after) << c.name;
    // Reading back shows that reader and writer pick the same line, which matters for the
    // duplicate key: both use the last one.
    EXPECT_EQ(get(c.key), "5") << c.name;
  }
}

TEST_F(ProfileTest, WriteKeepsThePermissions) {
  write_file(profile_path(), "[Orva LM]\nVerbosity=3\n");
  // chmod is not filtered by the umask, so the file has exactly mode 0640 before the write.
  ASSERT_EQ(chmod(profile_path().c_str(), 0640), 0);
  ASSERT_TRUE(profile_put("Orva LM", "Verbosity", "5"));
  struct stat st {};
  ASSERT_EQ(stat(profile_path().c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ProfileTest, EntriesListSectionsAndKeysWithTheirLines) {
  std::vector<ProfileEntry> got =
      profile_entries("; c\r\nTop=1\r\n[ Orva LM ]\r\n\r\n Port = 7 \r\nnot a key\r\n[B]\r\nk=");
  std::vector<std::vector<std::string>> want = {
      {"2", "", "Top", "1"}, {"3", "Orva LM", "", ""}, {"5", "Orva LM", "Port", "7"},
      {"7", "B", "", ""},    {"8", "B", "k", ""},
  };
  // Stops before the loop would index want past its end.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::to_string(got[i].line), want[i][0]) << i;
    EXPECT_EQ(got[i].section, want[i][1]) << i;
    EXPECT_EQ(got[i].key, want[i][2]) << i;
    EXPECT_EQ(got[i].value, want[i][3]) << i;
  }
}

TEST_F(ProfileTest, WriteCreatesTheFile) {
  ASSERT_TRUE(profile_put("Orva LM", "Verbosity", "7"));
  EXPECT_EQ(get("Verbosity"), "7");
}

TEST_F(ProfileTest, WriteIntoMissingDirectoryFails) {
  // profile_put creates a missing file but not a missing directory, and reports that by returning
  // false.
  setenv("TLMD_CONFIG_DIR", (dir.path + "/missing").c_str(), 1);
  EXPECT_FALSE(profile_put("Orva LM", "Verbosity", "7"));
}

}  // namespace
}  // namespace tlmd::platform
