// The data store seen from outside: PUTDATA and GETDATA against a real
// server, with the data files checked on disk. The default directory
// "$ORV/keys" lies under the server's working directory, the test's TempDir.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/proto.h"
#include "support/smallfs.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
using std::chrono::milliseconds;
constexpr milliseconds kWait{5000};

constexpr char kHeader[] = "!<Tamo-License-Manager-Data>\nHDR: -\n";
constexpr int kOffFlags = 174;
constexpr uint32_t kRaw = 1;
constexpr uint32_t kDelete = 2;
constexpr int kMaxPut = net::kPacketSize - net::kOffArg;  // 322
constexpr int kMaxGet = 300;

// The names in a directory, without "." and ".."; empty when it cannot be read.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// PUTDATA of name with data (up to 322 bytes, zero bytes included); the
// reply's status letter, or 0 when none came.
char put(ProtoClient* c, const std::string& name, const std::string& data, uint32_t flags = 0) {
  Packet_t req = request(c, net::kPutData);
  put_feature(&req, name);
  net::le_put(req.b + kOffFlags, flags, 4);
  std::memcpy(req.b + net::kOffArg, data.data(), std::min<size_t>(data.size(), kMaxPut));
  Packet_t reply;
  if (!transact(c, req, &reply)) return 0;
  EXPECT_EQ(reply.b[net::kOffMarker], net::kPutData);
  return static_cast<char>(reply.b[net::kOffCode]);
}

// GETDATA of name; the data of a 'K' reply goes to *data.
char get(ProtoClient* c, const std::string& name, std::string* data = nullptr) {
  Packet_t req = request(c, net::kGetData);
  put_feature(&req, name);
  Packet_t reply;
  if (!transact(c, req, &reply)) return 0;
  EXPECT_EQ(reply.b[net::kOffMarker], net::kGetData);
  if (data != nullptr) *data = reply_text(reply, net::kOffArg, kMaxGet);
  return static_cast<char>(reply.b[net::kOffCode]);
}

// A server at verbosity 5 (the data store's own lines) with the default
// data directory made, and one registered client.
class DataStoreTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& ini = {}) {
    ASSERT_EQ(mkdir(s.dir.file("$ORV").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(keys().c_str(), 0700), 0);
    std::vector<std::string> lines{"StartTime=0", "Verbosity=5"};
    lines.insert(lines.end(), ini.begin(), ini.end());
    ASSERT_TRUE(start_test_server(&s, lines)) << read_file(s.log);
    ASSERT_TRUE(client_open(&c, s.port));
    ASSERT_EQ(client_init(&c), 'K');
  }
  std::string keys() const { return s.dir.file("$ORV/keys"); }
  std::string key(const std::string& file) const { return keys() + "/" + file; }
  // Every test ends with the server still running: a crash (or a sanitizer
  // report, which ends it too) shows its standard error stream.
  void TearDown() override {
    if (s.proc.pid > 0) {
      EXPECT_EQ(wait_exit(&s.proc, milliseconds(0)), -1) << read_file(s.proc.stderr_path);
    }
  }
  // Waits until the log holds text; the log is flushed once per loop turn.
  void wait_log(const std::string& text) {
    ASSERT_TRUE(wait_for_text(s.log, text, kWait)) << "no \"" << text << "\" in\n"
                                                   << read_file(s.log);
  }
  TestServer s;
  ProtoClient c;
};

TEST_F(DataStoreTest, StoresAndReadsBackInTheDefaultDirectory) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(put(&c, "prefs", "abc"), 'K');
  EXPECT_EQ(read_file(key("prefs.dat")), std::string(kHeader) + "abc");
  struct stat st;
  ASSERT_EQ(stat(key("prefs.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing else is left behind, the temporary file included.
  EXPECT_EQ(entries(keys()), std::set<std::string>{"prefs.dat"});

  std::string data;
  ASSERT_EQ(get(&c, "prefs", &data), 'K');
  EXPECT_EQ(data, "abc");
  // The log names the joined text, before ".dat" is added.
  ASSERT_NO_FATAL_FAILURE(wait_log("Found data file $ORV/keys/prefs."));
  std::string log = read_file(s.log);
  EXPECT_NE(log.find("]: Writing data file $ORV/keys/prefs.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]: Looking for data file $ORV/keys/prefs.\n"), std::string::npos) << log;
}

struct FileCase {
  std::string name;
  std::string file;  // under $ORV/keys
};

// Every name lands in its own file in the default directory, and nowhere
// else: dots never reach the parent directory.
TEST_F(DataStoreTest, NamesFilesInTheDirectory) {
  ASSERT_NO_FATAL_FAILURE(start());
  const FileCase cases[] = {
      {"prefs.txt", "prefs.txt"},
      {"..", "...dat"},
      {".", "..dat"},
      {"", ".dat"},
      {"notes.", "notes..dat"},
      {"x]y", "x]y.dat"},
      // A name that fills its field has no terminator in the packet.
      {std::string(net::kLenFeature, 'n'), std::string(net::kLenFeature, 'n') + ".dat"},
  };
  std::set<std::string> files;
  for (const FileCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    std::string text = "data of " + fc.file;
    ASSERT_EQ(put(&c, fc.name, text), 'K');
    EXPECT_EQ(read_file(key(fc.file)), kHeader + text);
    std::string data;
    EXPECT_EQ(get(&c, fc.name, &data), 'K');
    EXPECT_EQ(data, text);
    files.insert(fc.file);
  }
  EXPECT_EQ(entries(keys()), files);
  EXPECT_EQ(entries(s.dir.file("$ORV")), std::set<std::string>{"keys"});
}

struct HeaderCase {
  std::string text;  // the file
  char status;
  std::string data;  // the reply's text
};

// GETDATA reads a file only when its first line is exactly the header line
// ("\r\n" counts as a line end too); the second line is skipped whatever it
// holds. A raw file has no header.
TEST_F(DataStoreTest, ReadsOnlyFilesWithTheHeader) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(put(&c, "raw", "abc", kRaw), 'K');
  EXPECT_EQ(read_file(key("raw.dat")), "abc");
  EXPECT_EQ(get(&c, "raw"), 'r');

  const std::string line = "!<Tamo-License-Manager-Data>";
  const HeaderCase cases[] = {
      {line + "\nHDR: -\nabc", 'K', "abc"},
      {line + "\r\nHDR: -\r\nabc", 'K', "abc"},
      {line + "\n" + std::string(600, 'h') + "\nabc", 'K', "abc"},
      {line + "\nHDR: -\n", 'K', ""},
      {line, 'K', ""},
      {line + " \nHDR: -\nabc", 'r', ""},
      {"!<tamo-license-manager-data>\nHDR: -\nabc", 'r', ""},
      {line.substr(1) + "\nHDR: -\nabc", 'r', ""},
      {"", 'r', ""},
  };
  for (const HeaderCase& hc : cases) {
    SCOPED_TRACE(hc.text.substr(0, 40));
    write_file(key("hand.dat"), hc.text);
    std::string data;
    EXPECT_EQ(get(&c, "hand", &data), hc.status);
    EXPECT_EQ(data, hc.data);
  }
}

TEST_F(DataStoreTest, DeletesOnlyAnExistingFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(put(&c, "gone", "", kDelete), 'w');
  ASSERT_EQ(put(&c, "gone", "abc"), 'K');
  // Bits other than raw and delete are ignored; delete writes nothing.
  EXPECT_EQ(put(&c, "gone", "new", kDelete | kRaw | 0xf0), 'K');
  EXPECT_FALSE(exists(key("gone.dat")));
  EXPECT_EQ(get(&c, "gone"), 'r');
  EXPECT_EQ(put(&c, "gone", "", kDelete), 'w');
}

TEST_F(DataStoreTest, StoresAFullPacketAndReturns300Bytes) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string full;
  for (int i = 0; i < kMaxPut; ++i) full += static_cast<char>('a' + i % 26);
  ASSERT_EQ(put(&c, "full", full), 'K');
  EXPECT_EQ(read_file(key("full.dat")), kHeader + full);
  std::string data;
  ASSERT_EQ(get(&c, "full", &data), 'K');
  EXPECT_EQ(data, full.substr(0, kMaxGet));

  // A zero byte ends the data on the way in and on the way out.
  ASSERT_EQ(put(&c, "zero", std::string("abc\0def", 7)), 'K');
  EXPECT_EQ(read_file(key("zero.dat")), std::string(kHeader) + "abc");
  write_file(key("hand.dat"), kHeader + std::string("ab\0cd", 5));
  ASSERT_EQ(get(&c, "hand", &data), 'K');
  EXPECT_EQ(data, "ab");
}

// A refused name touches no file: not even one that is there under the
// path the name would give.
TEST_F(DataStoreTest, RefusesPathNamesWithoutTouchingTheDisk) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(mkdir(key("a").c_str(), 0700), 0);
  const std::string planted = kHeader + std::string("planted");
  for (const char* file : {"..\\x.dat", "c:x.dat", "a/b.dat"}) write_file(key(file), planted);
  std::set<std::string> top = entries(s.dir.path);
  for (const char* name : {"..\\x", "c:x", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(put(&c, name, "abc"), 'w');
    EXPECT_EQ(put(&c, name, "", kDelete), 'w');
    EXPECT_EQ(get(&c, name), 'r');
  }
  for (const char* file : {"..\\x.dat", "c:x.dat", "a/b.dat"}) {
    EXPECT_EQ(read_file(key(file)), planted) << file;
  }
  EXPECT_EQ(entries(keys()), (std::set<std::string>{"..\\x.dat", "c:x.dat", "a"}));
  EXPECT_EQ(entries(key("a")), std::set<std::string>{"b.dat"});
  EXPECT_EQ(entries(s.dir.path), top);
  // Nor is a refused name logged: the first data file line is the probe's.
  ASSERT_EQ(get(&c, "probe"), 'r');
  ASSERT_NO_FATAL_FAILURE(wait_log("Looking for data file $ORV/keys/probe."));
  std::string log = read_file(s.log);
  size_t first = log.find("data file");
  EXPECT_EQ(log.find("data file $ORV/keys/probe."), first) << log;
}

TEST_F(DataStoreTest, ClientsShareANamedFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  ProtoClient other;
  ASSERT_TRUE(client_open(&other, s.port));
  other.pid = c.pid + 1;
  ASSERT_EQ(client_init(&other), 'K');
  ASSERT_NE(other.cid, c.cid);

  std::string data;
  ASSERT_EQ(put(&c, "shared", "first"), 'K');
  ASSERT_EQ(get(&other, "shared", &data), 'K');
  EXPECT_EQ(data, "first");
  ASSERT_EQ(put(&other, "shared", "second"), 'K');
  ASSERT_EQ(get(&c, "shared", &data), 'K');
  EXPECT_EQ(data, "second");
  EXPECT_EQ(read_file(key("shared.dat")), kHeader + std::string("second"));
}

// PUTDATA writes the first configured directory; GETDATA reads the first
// one whose file has the header. Relative and empty entries are dropped.
TEST_F(DataStoreTest, UsesDataDirsInOrder) {
  std::string one = s.dir.file("one"), two = s.dir.file("two");
  ASSERT_EQ(mkdir(one.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(two.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(start({"DataDirs=rel::" + one + ":" + two + ":"}));
  ASSERT_NO_FATAL_FAILURE(wait_log("rel: data directory must be absolute."));

  ASSERT_EQ(put(&c, "n", "from one"), 'K');
  EXPECT_EQ(read_file(one + "/n.dat"), kHeader + std::string("from one"));
  EXPECT_TRUE(entries(two).empty());
  EXPECT_TRUE(entries(keys()).empty());
  write_file(two + "/n.dat", kHeader + std::string("from two"));
  std::string data;
  ASSERT_EQ(get(&c, "n", &data), 'K');
  EXPECT_EQ(data, "from one");

  write_file(one + "/n.dat", "no header\nHDR: -\nfrom one");
  ASSERT_EQ(get(&c, "n", &data), 'K');
  EXPECT_EQ(data, "from two");
  ASSERT_NO_FATAL_FAILURE(wait_log("Found data file " + two + "/n."));
  EXPECT_NE(read_file(s.log).find("Looking for data file " + one + "/n."), std::string::npos);

  ASSERT_EQ(unlink((two + "/n.dat").c_str()), 0);
  EXPECT_EQ(get(&c, "n"), 'r');
}

// Only regular files are data files: a FIFO must not stall the server and
// a directory is neither read nor replaced.
TEST_F(DataStoreTest, PassesOverWhatIsNotAFile) {
  std::string one = s.dir.file("one"), two = s.dir.file("two");
  ASSERT_EQ(mkdir(one.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(two.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(start({"DataDirs=" + one + ":" + two}));
  ASSERT_EQ(mkfifo((one + "/n.dat").c_str(), 0600), 0);
  write_file(two + "/n.dat", kHeader + std::string("from two"));
  std::string data;
  ASSERT_EQ(get(&c, "n", &data), 'K');
  EXPECT_EQ(data, "from two");

  ASSERT_EQ(mkdir((one + "/d.dat").c_str(), 0700), 0);
  EXPECT_EQ(get(&c, "d"), 'r');
  EXPECT_EQ(put(&c, "d", "abc"), 'w');
  EXPECT_EQ(put(&c, "d", "", kDelete), 'w');
  EXPECT_TRUE(entries(one + "/d.dat").empty());
  EXPECT_EQ(entries(one), (std::set<std::string>{"n.dat", "d.dat"}));
}

// A PUTDATA that cannot be written, on a full file system (root only: a
// tmpfs is mounted) or in an unwritable directory, answers 'w' and leaves
// the previous data file as it was, with no temporary file beside it.
TEST_F(DataStoreTest, FailedWriteKeepsTheOldFile) {
  std::string dir = s.dir.file("small");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  SmallFs fs(dir, 64 * 1024);
  ASSERT_TRUE(geteuid() != 0 || fs.mounted) << "cannot mount a tmpfs: " << fs.error;
  ASSERT_NO_FATAL_FAILURE(start({"DataDirs=" + dir}));
  ASSERT_EQ(put(&c, "keep", "old"), 'K');

  struct Case {
    const char* what;
    std::function<bool()> fail, mend;
  };
  const Case cases[] = {
      {"full", [&] { return fs.fill(); }, [&] { return fs.unfill(), true; }},
      {"read-only", [&] { return fs.read_only(true); }, [&] { return fs.read_only(false); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.fail()) {
      EXPECT_FALSE(fs.mounted) << "only the mount can be filled";
      continue;
    }
    EXPECT_EQ(put(&c, "keep", std::string(kMaxPut, 'n')), 'w');
    EXPECT_EQ(read_file(dir + "/keep.dat"), kHeader + std::string("old"));
    std::set<std::string> left = entries(dir);
    left.erase(".filler");
    EXPECT_EQ(left, std::set<std::string>{"keep.dat"});
    std::string data;
    ASSERT_EQ(get(&c, "keep", &data), 'K');
    EXPECT_EQ(data, "old");
    ASSERT_TRUE(k.mend());
  }
  EXPECT_EQ(put(&c, "keep", "new"), 'K') << "writable again";
}

// A client at its DataFilesPerClient is refused a new file with 'w' (the
// library's kCantWrite), the refusal logged; what it stored reads back
// intact, and it may still replace and delete its files.
TEST_F(DataStoreTest, RefusesAFileOverTheClientsQuota) {
  ASSERT_NO_FATAL_FAILURE(start({"DataFilesPerClient=3"}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(put(&c, "q" + std::to_string(i), "data " + std::to_string(i)), 'K') << i;
  }
  EXPECT_EQ(put(&c, "q3", "data 3"), 'w');
  EXPECT_EQ(entries(keys()), (std::set<std::string>{"q0.dat", "q1.dat", "q2.dat"}));
  for (int i = 0; i < 3; ++i) {
    std::string text = "data " + std::to_string(i), data;
    EXPECT_EQ(read_file(key("q" + std::to_string(i) + ".dat")), kHeader + text);
    ASSERT_EQ(get(&c, "q" + std::to_string(i), &data), 'K');
    EXPECT_EQ(data, text);
  }
  ASSERT_NO_FATAL_FAILURE(wait_log("is over a data quota (3)"));
  EXPECT_NE(read_file(s.log).find(
                "]: Not writing data file $ORV/keys/q3: over DataFilesPerClient (3).\n"),
            std::string::npos);

  EXPECT_EQ(put(&c, "q0", "replaced"), 'K');
  EXPECT_EQ(put(&c, "q1", "", kDelete), 'K');
  EXPECT_EQ(put(&c, "q3", "data 3"), 'K');
  EXPECT_EQ(read_file(key("q3.dat")), kHeader + std::string("data 3"));
}

}  // namespace
}  // namespace tlmd::testing
