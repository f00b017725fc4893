// Data names, file paths and the DataDirs setting of the data store, and
// its limits on files and bytes per client and overall.

#include "datastore/datastore.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/state.h"
#include "util/counters.h"
#include "util/server.h"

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

// The header lines PUTDATA puts before the data: 36 bytes.
constexpr char kHeader[] = "!<Tamo-License-Manager-Data>\nHDR: -\n";
constexpr long kHeaderBytes = sizeof kHeader - 1;

// A client as the quota knows it: the session's user name and the sending
// address. The host name a client claims is not part of it.
struct Who {
  const char* user;
  uint32_t addr;
  const char* host = "h";
};
const Who kAnn{"ann", 0x0A000001};
const Who kAnnElsewhere{"ann", 0x0A000001, "elsewhere"};  // the same client
const Who kAnnOtherAddr{"ann", 0x0A000002};               // another client
const Who kBob{"bob", 0x0A000002};
const Who kCy{"cy", 0x0A000003};

enum class Outcome { kStored, kOverQuota, kNotStored };

struct Put {
  Who who;
  const char* name;  // the file is name + ".dat"
  long length;       // data bytes ('d' repeated); -1 deletes
  Outcome outcome;
  bool raw = false;
};

// What is in the directory before the index is built: a file of text, or a
// directory (text nullptr).
struct Found {
  const char* file;
  const char* text;
};

// DataFilesPerClient, DataBytesPerClient, DataFilesTotal, DataBytesTotal.
struct Limits {
  long files_per_client, bytes_per_client, files_total, bytes_total;
};

struct QuotaCase {
  const char* what;
  Limits limits;
  std::vector<Found> found;
  std::vector<Put> puts;
};

// The regular files of dir and their contents.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[e->d_name] = read_file(path);
  }
  closedir(d);
  return files;
}

class DataQuotaTest : public ReplySocketTest {
 protected:
  void SetUp() override {
    ReplySocketTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    data_dir = dir.file("data");
    ASSERT_EQ(mkdir(data_dir.c_str(), 0700), 0);
  }
  // PUTDATA as the dispatcher hands it on; the reply's status.
  char put(const Put& p) {
    net::Request r = request(0, net::kPutData);
    util::set_identity(r.who, p.who.user, p.who.host, "d");
    r.sender = net::addr_from(p.who.addr);
    std::strcpy(r.feature, p.name);
    std::string data(p.length < 0 ? 0 : static_cast<size_t>(p.length), 'd');
    r.data = data;
    r.data_flags = (p.length < 0 ? net::kDataDelete : 0) | (p.raw ? net::kDataRaw : 0);
    datastore::putdata_request(r);
    net::Packet_t reply;
    if (!receive(&reply)) return 0;
    return static_cast<char>(reply.b[net::kOffCode]);
  }
  std::string data_dir;
};

// Each PUTDATA of a case in turn; the refused ones leave the disk as it was
// and are counted as refusals. At the end the index holds what the disk
// holds.
TEST_F(DataQuotaTest, KeepsClientsAndTheStoreWithinTheirLimits) {
  const QuotaCase cases[] = {
      {"files per client",
       {2, 0, 0, 0},
       {},
       {{kAnn, "a", 1, Outcome::kStored},
        {kAnn, "b", 1, Outcome::kStored},
        {kAnn, "c", 1, Outcome::kOverQuota},
        {kAnnElsewhere, "c", 1, Outcome::kOverQuota},
        {kAnnOtherAddr, "c", 1, Outcome::kStored},
        {kBob, "d", 1, Outcome::kStored},  // another user at kAnnOtherAddr's address
        {kAnn, "a", 50, Outcome::kStored}}},
      {"bytes per client (header lines count, raw files too)",
       {0, 100, 0, 0},
       {},
       {{kAnn, "a", 30, Outcome::kStored},     // 66
        {kAnn, "b", 10, Outcome::kOverQuota},  // 66 + 46
        {kAnn, "b", 34, Outcome::kStored, true},
        {kAnn, "c", 1, Outcome::kOverQuota, true},
        {kBob, "c", 64, Outcome::kStored}}},
      {"files overall",
       {0, 0, 3, 0},
       {},
       {{kAnn, "a", 1, Outcome::kStored},
        {kBob, "b", 1, Outcome::kStored},
        {kCy, "c", 1, Outcome::kStored},
        {kBob, "d", 1, Outcome::kOverQuota},
        {kAnn, "b", 2, Outcome::kStored},  // a replacement adds no file
        {kAnn, "a", -1, Outcome::kStored},
        {kBob, "d", 1, Outcome::kStored}}},
      {"bytes overall",
       {0, 0, 0, 150},
       {},
       {{kAnn, "a", 40, Outcome::kStored},     // 76
        {kBob, "b", 40, Outcome::kOverQuota},  // 152
        {kBob, "b", 38, Outcome::kStored},     // 150: at the limit
        {kAnn, "a", 41, Outcome::kOverQuota},
        {kAnn, "a", 10, Outcome::kStored},
        {kBob, "c", 30, Outcome::kStored, true}}},
      {"replacement by the same owner counts the difference",
       {0, 100, 0, 0},
       {},
       {{kAnn, "a", 60, Outcome::kStored},  // 96
        {kAnn, "a", 64, Outcome::kStored},  // grows to 100
        {kAnn, "a", 65, Outcome::kOverQuota},
        {kAnn, "a", 10, Outcome::kStored},  // shrinks to 46
        {kAnn, "b", 19, Outcome::kOverQuota},
        {kAnn, "b", 18, Outcome::kStored}}},
      {"replacement by another owner moves the file",
       {1, 0, 0, 0},
       {},
       {{kAnn, "a", 1, Outcome::kStored},
        {kBob, "b", 1, Outcome::kStored},
        {kBob, "a", 1, Outcome::kOverQuota},  // the writer's quota is checked
        {kCy, "a", 2, Outcome::kStored},      // and kAnn's is released
        {kAnn, "c", 1, Outcome::kStored},
        {kCy, "d", 1, Outcome::kOverQuota}}},
      {"replacement by another owner, bytes",
       {0, 100, 0, 0},
       {},
       {{kAnn, "a", 60, Outcome::kStored},
        {kBob, "b", 60, Outcome::kStored},
        {kBob, "a", 1, Outcome::kOverQuota},  // 96 + 37
        {kAnn, "b", 1, Outcome::kOverQuota},
        {kCy, "a", 1, Outcome::kStored},
        {kAnn, "c", 60, Outcome::kStored}}},
      {"a delete frees quota, whoever deletes",
       {1, 0, 0, 0},
       {},
       {{kAnn, "a", 1, Outcome::kStored},
        {kAnn, "b", 1, Outcome::kOverQuota},
        {kAnn, "a", -1, Outcome::kStored},
        {kAnn, "b", 1, Outcome::kStored},
        {kBob, "b", -1, Outcome::kStored},
        {kBob, "b", -1, Outcome::kNotStored},
        {kAnn, "c", 1, Outcome::kStored}}},
      {"files found at start-up count overall only",
       {1, 0, 4, 0},
       {{"x.dat", "abc"}, {"y.dat", "raw"}, {".z.dat.AbC123", "temporary"}, {"sub.dat", nullptr}},
       {{kAnn, "a", 1, Outcome::kStored},
        {kBob, "b", 1, Outcome::kStored},
        {kCy, "c", 1, Outcome::kOverQuota},
        {kAnn, "x", 1, Outcome::kOverQuota},  // taking x would be kAnn's second file
        {kCy, "x", 1, Outcome::kStored},
        {kBob, "y", -1, Outcome::kStored},
        {kCy, "d", 1, Outcome::kOverQuota},
        {kAnn, "d", 1, Outcome::kOverQuota},
        {kAnn, "a", -1, Outcome::kStored},
        {kAnn, "d", 1, Outcome::kStored}}},
      {"bytes found at start-up",
       {0, 0, 0, 250},
       {{"x.dat", "0123456789012345678901234567890123456789"}},
       {{kAnn, "a", 174, Outcome::kStored},  // 40 + 210
        {kBob, "b", 0, Outcome::kOverQuota},
        {kAnn, "x", 0, Outcome::kStored},  // 40 -> 36: the store shrinks
        {kAnn, "x", 5, Outcome::kOverQuota},
        {kAnn, "x", 4, Outcome::kStored}}},
      {"a write that fails on disk takes nothing",
       {1, 0, 0, 0},
       {{"sub.dat", nullptr}},
       {{kAnn, "sub", 1, Outcome::kNotStored}, {kAnn, "a", 1, Outcome::kStored}}},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string case_dir = data_dir + "/" + std::to_string(&c - cases);
    ASSERT_EQ(mkdir(case_dir.c_str(), 0700), 0);
    for (const Found& f : c.found) {
      std::string path = case_dir + "/" + f.file;
      if (f.text != nullptr) {
        write_file(path, f.text);
      } else {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      }
    }
    server.data_files_per_client = c.limits.files_per_client;
    server.data_bytes_per_client = c.limits.bytes_per_client;
    server.data_files_total = c.limits.files_total;
    server.data_bytes_total = c.limits.bytes_total;
    datastore::set_data_dirs(case_dir.c_str());
    uint64_t refusals = counters.limit_data;
    for (const Put& p : c.puts) {
      SCOPED_TRACE(std::string(p.who.user) + " " + p.name + " " + std::to_string(p.length));
      std::map<std::string, std::string> before = files_in(case_dir);
      char status = put(p);
      std::map<std::string, std::string> after = files_in(case_dir);
      std::string file = std::string(p.name) + ".dat";
      if (p.outcome != Outcome::kStored) {
        EXPECT_EQ(status, net::kStNotStored);
        EXPECT_EQ(after, before) << "a refused PUTDATA touches no file";
      } else if (p.length < 0) {
        EXPECT_EQ(status, net::kStOk);
        EXPECT_EQ(after.count(file), 0u);
      } else {
        EXPECT_EQ(status, net::kStOk);
        std::string data(static_cast<size_t>(p.length), 'd');
        EXPECT_EQ(after[file], p.raw ? data : kHeader + data);
      }
      if (p.outcome == Outcome::kOverQuota) ++refusals;
      EXPECT_EQ(counters.limit_data, refusals);
    }
    // The index agrees with the disk: the regular files but the temporary
    // one, each with its length.
    std::map<std::string, std::string> on_disk = files_in(case_dir);
    on_disk.erase(".z.dat.AbC123");
    long bytes = 0;
    for (const auto& [name, text] : on_disk) {
      bytes += static_cast<long>(text.size());
      auto it = datastore::data_store.files.find(name);
      ASSERT_NE(it, datastore::data_store.files.end()) << name;
      EXPECT_EQ(it->second.bytes, static_cast<long>(text.size())) << name;
    }
    EXPECT_EQ(datastore::data_store.files.size(), on_disk.size());
    EXPECT_EQ(datastore::data_store.total.files, static_cast<long>(on_disk.size()));
    EXPECT_EQ(datastore::data_store.total.bytes, bytes);
    long owned_files = 0, owned_bytes = 0;
    for (const auto& [owner, usage] : datastore::data_store.owners) {
      EXPECT_GT(usage.files, 0) << owner.user;
      owned_files += usage.files;
      owned_bytes += usage.bytes;
    }
    long unowned_files = 0, unowned_bytes = 0;
    for (const auto& [name, f] : datastore::data_store.files) {
      if (!f.owned) ++unowned_files, unowned_bytes += f.bytes;
    }
    EXPECT_EQ(owned_files + unowned_files, datastore::data_store.total.files);
    EXPECT_EQ(owned_bytes + unowned_bytes, datastore::data_store.total.bytes);
  }
}

// A limit lowered below what a client has: it may still shrink and delete
// its files, but not grow them.
TEST_F(DataQuotaTest, AClientOverALoweredLimitMayShrink) {
  server.data_bytes_per_client = 0;
  server.data_files_per_client = 0;
  datastore::set_data_dirs(data_dir.c_str());
  ASSERT_EQ(put({kAnn, "a", 100, Outcome::kStored}), net::kStOk);
  ASSERT_EQ(put({kAnn, "b", 100, Outcome::kStored}), net::kStOk);
  server.data_bytes_per_client = 100;
  server.data_files_per_client = 1;
  EXPECT_EQ(put({kAnn, "a", 101, Outcome::kOverQuota}), net::kStNotStored);
  EXPECT_EQ(put({kAnn, "a", 50, Outcome::kStored}), net::kStOk);
  EXPECT_EQ(put({kAnn, "b", -1, Outcome::kStored}), net::kStOk);
  EXPECT_EQ(put({kAnn, "b", 1, Outcome::kOverQuota}), net::kStNotStored);
  EXPECT_EQ(datastore::data_store.total.files, 1);
  EXPECT_EQ(datastore::data_store.total.bytes, kHeaderBytes + 50);
}

// Setting the directories again builds the index afresh; forgetting them
// empties it.
TEST_F(DataQuotaTest, RebuildsTheIndexWithTheDirectories) {
  server.data_files_total = 0;
  datastore::set_data_dirs(data_dir.c_str());
  ASSERT_EQ(put({kAnn, "a", 3, Outcome::kStored}), net::kStOk);
  ASSERT_EQ(datastore::data_store.owners.size(), 1u);
  datastore::set_data_dirs(data_dir.c_str());
  ASSERT_EQ(datastore::data_store.files.count("a.dat"), 1u);
  EXPECT_FALSE(datastore::data_store.files.at("a.dat").owned);
  EXPECT_TRUE(datastore::data_store.owners.empty());
  EXPECT_EQ(datastore::data_store.total.bytes, kHeaderBytes + 3);
  datastore::reset_data_store();
  EXPECT_TRUE(datastore::data_store.files.empty());
  EXPECT_EQ(datastore::data_store.total.files, 0);
}

}  // namespace
}  // namespace tlmd::testing
