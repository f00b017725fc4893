// Data names, file paths and the DataDirs setting of the data store.

#include "datastore/datastore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "support/state.h"

namespace tlmd::testing {
namespace {

using datastore::data_path;
using datastore::name_refused;

struct NameCase {
  const char* name;
  bool refused;
};

// Only a name that could leave the directory or name a drive is refused;
// dots, brackets and the empty name are plain names.
TEST(DataPathTest, RefusesNamesWithPathCharacters) {
  const NameCase cases[] = {
      {"prefs", false},  {"prefs.txt", false}, {"..", false}, {".", false},  {"", false},
      {"notes.", false}, {"x]y", false},       {"a/b", true}, {"/", true},   {"..\\x", true},
      {"\\", true},      {"c:x", true},        {"x:", true},  {"ab/", true},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(name_refused(c.name), c.refused) << '"' << c.name << '"';
  EXPECT_TRUE(name_refused(nullptr));
}

struct PathCase {
  const char* dir;
  const char* name;
  const char* path;
};

TEST(DataPathTest, CompletesFilePaths) {
  const PathCase cases[] = {
      // The default directory is relative and appears once.
      {"$ORV/keys", "prefs", "$ORV/keys/prefs.dat"},
      {"$ORV/keys", "prefs.txt", "$ORV/keys/prefs.txt"},
      // The extension is what follows the last dot, and it needs a character.
      {"$ORV/keys", "..", "$ORV/keys/...dat"},
      {"$ORV/keys", ".", "$ORV/keys/..dat"},
      {"$ORV/keys", "", "$ORV/keys/.dat"},
      {"$ORV/keys", "notes.", "$ORV/keys/notes..dat"},
      {"$ORV/keys", "a.b.", "$ORV/keys/a.b..dat"},
      {"$ORV/keys", ".hidden", "$ORV/keys/.hidden"},
      // ']' ends a component too: a dot before it is no extension.
      {"/srv/data", "x]y", "/srv/data/x]y.dat"},
      {"/srv/data", "a.txt]b", "/srv/data/a.txt]b.dat"},
      {"/srv/data", "x]", "/srv/data/x].dat"},
      {"/srv/data", "b]a.txt", "/srv/data/b]a.txt"},
      // An absolute directory is used as it is; a dot in it is no extension.
      {"/srv/data", "prefs", "/srv/data/prefs.dat"},
      {"/srv/v1.2", "prefs", "/srv/v1.2/prefs.dat"},
      {"/", "prefs", "//prefs.dat"},
      // A relative directory goes under the default one.
      {"rel", "prefs", "$ORV/keys/rel/prefs.dat"},
      {"$ORV", "keys", "$ORV/keys/$ORV/keys.dat"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(data_path(c.dir, c.name), c.path) << c.dir << " + \"" << c.name << '"';
  }
}

struct DirsCase {
  const char* setting;
  std::vector<std::string> dirs;
  std::vector<std::string> refused;  // entries logged as not absolute
};

class DataDirsTest : public StateTest {};

TEST_F(DataDirsTest, KeepsAbsoluteDirectoriesInOrder) {
  const DirsCase cases[] = {
      {"", {}, {}},
      {"/a", {"/a"}, {}},
      {"/b:/a:/c", {"/b", "/a", "/c"}, {}},
      {"::/a:::/b:", {"/a", "/b"}, {}},
      {"rel:/a:./x:../up", {"/a"}, {"rel", "./x", "../up"}},
      {"$ORV/keys", {}, {"$ORV/keys"}},
      {" /a", {}, {" /a"}},
  };
  for (const DirsCase& c : cases) {
    SCOPED_TRACE(c.setting);
    std::string before = logged();
    datastore::set_data_dirs("/stale");
    datastore::set_data_dirs(c.setting);
    EXPECT_EQ(datastore::data_store.dirs, c.dirs);
    std::string added = logged().substr(before.size());
    for (const std::string& r : c.refused) {
      EXPECT_NE(added.find(": " + r + ": data directory must be absolute.\n"), std::string::npos)
          << added;
    }
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'),
              static_cast<std::ptrdiff_t>(c.refused.size()))
        << added;
  }
  datastore::set_data_dirs(nullptr);
  EXPECT_TRUE(datastore::data_store.dirs.empty());
}

}  // namespace
}  // namespace tlmd::testing
