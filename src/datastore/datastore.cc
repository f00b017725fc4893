#include "datastore/datastore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include "limits/limits.h"
#include "log/log.h"
#include "net/reply.h"
#include "util/clock.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::datastore {

DataStore data_store;

namespace {

// The first line of a data file, as GETDATA compares it (no line end), and
// both header lines as PUTDATA writes them: the second is "HDR: %s" filled
// with "-".
constexpr char kHeaderLine[] = "!<Tamo-License-Manager-Data>";
constexpr char kHeaderLines[] = "!<Tamo-License-Manager-Data>\nHDR: -\n";
// Appended to a file name without an extension.
constexpr char kExtension[] = ".dat";
// Joins a directory and a name; separates the items of DataDirs.
constexpr char kPathSeparator = '/';
constexpr char kListSeparator = ':';
// Characters a data name may not contain: each could lead out of the
// directory or name another drive.
constexpr char kRefusedChars[] = "/\\:";

// The longest first line GETDATA compares with the header line.
constexpr size_t kMaxFirstLine = 510;

constexpr int kTraceVerbosity = 5;
// A new data file is readable and writable by the server alone.
constexpr mode_t kFileMode = 0600;

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == kPathSeparator; }

// The directories a request uses, in order: the configured ones, else the
// default directory.
const std::vector<std::string>& request_dirs() {
  static const std::vector<std::string> kDefaultDirs{kDefaultDataDir};
  return data_store.dirs.empty() ? kDefaultDirs : data_store.dirs;
}

// The text the log shows: directory, separator, name, before completion.
std::string joined_text(const std::string& dir, const char* name) {
  return dir + kPathSeparator + (name != nullptr ? name : "");
}

// True when path's last component is empty, "." or "..": such a path names a
// directory, never a data file.
bool names_directory(const std::string& path) {
  size_t slash = path.rfind(kPathSeparator);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

// A name the requests refuse before touching the disk: one that name_refused
// refuses, or one whose file path would name a directory. The last component
// of a file path comes from the name alone (the join puts a separator before
// it), so one directory tells for all.
bool request_refused(const char* name, const std::string& dir) {
  return name_refused(name) || names_directory(data_path(dir, name));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The mkstemp template of a temporary file beside path, "<dir>/.<file>.XXXXXX":
// in the same directory, so that the rename never crosses file systems.
std::string temp_template(const std::string& path) {
  size_t slash = path.rfind(kPathSeparator);
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + '.' + path.substr(base) + ".XXXXXX";
}

// Replaces the file at path with the header lines (when with_header) and
// data, or leaves it as it was. The new content goes into a temporary file
// that is flushed to disk before it is renamed over path, so a reader (or a
// crash) sees either the old file or the whole new one. True on success; on
// failure the temporary file is gone.
bool replace_file(const std::string& path, std::string_view data, bool with_header) {
  std::string temp = temp_template(path);
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp's mode is narrowed by the umask; the file gets exactly kFileMode.
  bool ok = fchmod(fd, kFileMode) == 0 && (!with_header || write_all(fd, kHeaderLines)) &&
            write_all(fd, data) && fsync(fd) == 0;
  // A failed close can mean lost data, so it fails the write too.
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

// True when the next line of f, at most kMaxFirstLine characters without its
// line end, is exactly the header line. A "\r\n" line end counts as one, so
// files written with either line end are read.
bool header_follows(FILE* f) {
  char line[kMaxFirstLine];
  size_t n = 0;
  int ch = 0;
  while (n < kMaxFirstLine && (ch = std::getc(f)) != EOF && ch != '\n') {
    line[n++] = static_cast<char>(ch);
  }
  if (ch == '\n' && n > 0 && line[n - 1] == '\r') --n;
  return n == std::strlen(kHeaderLine) && std::memcmp(line, kHeaderLine, n) == 0;
}

void skip_line(FILE* f) {
  int ch;
  do {
    ch = std::getc(f);
  } while (ch != EOF && ch != '\n');
}

// Reads the data of the data file at path into out (net::kMaxGetData + 1 bytes,
// terminated): at most net::kMaxGetData bytes after the two header lines. False
// when path is not a readable regular file whose first line is the header.
bool read_data_file(const std::string& path, char* out) {
  // Non-blocking, so that a FIFO under a data name cannot stall the server;
  // anything but a regular file is passed over.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    return false;
  }
  bool found = header_follows(f);
  if (found) {
    skip_line(f);
    size_t n = std::fread(out, 1, net::kMaxGetData, f);
    out[n] = '\0';
    found = std::ferror(f) == 0;
  }
  std::fclose(f);
  return found;
}

// The length of the 6 characters mkstemp puts in place of "XXXXXX".
constexpr size_t kTempSuffix = 6;

// True when name is a temporary file of replace_file, ".<file>.XXXXXX": a
// write that has not finished (or a crash left behind), not a data file.
bool is_temp_name(std::string_view name) {
  if (name.size() < 2 + 1 + kTempSuffix || name[0] != '.') return false;
  size_t dot = name.size() - kTempSuffix - 1;
  if (name[dot] != '.') return false;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return true;
}

// The file name of a data file path: its last component, which comes from
// the data name alone.
std::string_view file_name(const std::string& path) {
  size_t slash = path.rfind(kPathSeparator);
  return std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Builds the index afresh from the regular files of the first directory.
void load_index() {
  DataStore& ds = data_store;
  ds.files.clear();
  ds.owners.clear();
  ds.total = DataUsage{};
  std::unique_ptr<DIR, DirCloser> d(opendir(request_dirs().front().c_str()));
  if (d == nullptr) return;
  while (const dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || is_temp_name(name)) continue;
    struct stat st;
    if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    DataFile file;
    file.bytes = static_cast<long>(st.st_size);
    if (ds.files.try_emplace(std::string(name), file).second) {
      ++ds.total.files;
      ds.total.bytes += file.bytes;
    }
  }
}

// Takes file out of the usage of its owner and of the store's total; an
// owner left with no file loses its entry.
void release(DataStore& ds, const DataFile& file) {
  --ds.total.files;
  ds.total.bytes -= file.bytes;
  if (!file.owned) return;
  auto it = ds.owners.find(file.owner);
  if (it == ds.owners.end()) return;
  it->second.files -= 1;
  it->second.bytes -= file.bytes;
  if (it->second.files <= 0) ds.owners.erase(it);
}

// True when a count at now that grows by delta goes over limit (0: none).
// A count that does not grow is never over: a client above a limit lowered
// since may still shrink its files.
bool goes_over(long now, long delta, long limit) {
  return limit > 0 && delta > 0 && now + delta > limit;
}

// The limit that writing bytes as file (nullptr: a new file) for writer
// would go over, and its setting's name in *setting; 0 when none.
long limit_passed(const DataStore& ds, const DataOwner& writer, const DataFile* file, long bytes,
                  const char** setting) {
  bool same = file != nullptr && file->owned && file->owner == writer;
  DataUsage mine;
  if (auto it = ds.owners.find(writer); it != ds.owners.end()) mine = it->second;
  long old_bytes = file != nullptr ? file->bytes : 0;
  struct Check {
    long now, delta, limit;
    const char* setting;
  };
  const Check checks[] = {
      {mine.files, same ? 0 : 1, server.data_files_per_client, "DataFilesPerClient"},
      {mine.bytes, bytes - (same ? old_bytes : 0), server.data_bytes_per_client,
       "DataBytesPerClient"},
      {ds.total.files, file != nullptr ? 0 : 1, server.data_files_total, "DataFilesTotal"},
      {ds.total.bytes, bytes - old_bytes, server.data_bytes_total, "DataBytesTotal"},
  };
  for (const Check& c : checks) {
    if (goes_over(c.now, c.delta, c.limit)) {
      *setting = c.setting;
      return c.limit;
    }
  }
  return 0;
}

// Replaces (or creates) the data file at path with r's data, within the
// limits, and indexes it as the writer's. Every allocation comes before
// the disk is touched; after a failed write the entries it made are gone.
bool write_data_file(const net::Request& r, const std::string& dir, const std::string& path) {
  DataStore& ds = data_store;
  bool with_header = (r.data_flags & net::kDataRaw) == 0;
  long bytes = static_cast<long>((with_header ? std::strlen(kHeaderLines) : 0) + r.data.size());
  DataOwner writer = owner_of(r);
  std::string_view name = file_name(path);
  auto file = ds.files.find(name);
  bool created = file == ds.files.end();
  const char* setting = "";
  long limit = limit_passed(ds, writer, created ? nullptr : &file->second, bytes, &setting);
  if (limit != 0) {
    limits::note_refusal(limits::Limit::kDataQuota, r.sender.w[0], util::now_ms(), limit);
    if (server.verbosity >= kTraceVerbosity) {
      logging::log_event(r.cid, nullptr, 1, "Not writing data file %s: over %s (%ld)",
                         joined_text(dir, r.feature).c_str(), setting, limit);
    }
    return false;
  }
  if (server.verbosity >= kTraceVerbosity)
    logging::log_event(r.cid, nullptr, 1, "Writing data file %s",
                       joined_text(dir, r.feature).c_str());
  if (created) file = ds.files.try_emplace(std::string(name)).first;
  bool added = false;
  decltype(ds.owners)::iterator mine;
  try {
    std::tie(mine, added) = ds.owners.try_emplace(writer);
  } catch (...) {
    if (created) ds.files.erase(file);
    throw;
  }
  if (!replace_file(path, r.data, with_header)) {
    if (added) ds.owners.erase(mine);
    if (created) ds.files.erase(file);
    return false;
  }
  // The writer takes the file before the old owner lets it go, so that an
  // owner replacing its own file keeps its entry.
  ++mine->second.files;
  mine->second.bytes += bytes;
  ++ds.total.files;
  ds.total.bytes += bytes;
  if (!created) release(ds, file->second);
  file->second = DataFile{bytes, true, writer};
  return true;
}

// Deletes the data file at path; a file gone from the disk leaves the index.
bool delete_data_file(const net::Request& r, const std::string& dir, const std::string& path) {
  DataStore& ds = data_store;
  if (server.verbosity >= kTraceVerbosity)
    logging::log_event(r.cid, nullptr, 1, "Writing data file %s",
                       joined_text(dir, r.feature).c_str());
  bool done = unlink(path.c_str()) == 0;
  if (done || errno == ENOENT) {
    if (auto file = ds.files.find(file_name(path)); file != ds.files.end()) {
      release(ds, file->second);
      ds.files.erase(file);
    }
  }
  return done;
}

}  // namespace

void set_data_dirs(const char* setting) {
  data_store.dirs.clear();
  const char* item = setting != nullptr ? setting : "";
  for (;;) {
    const char* end = std::strchr(item, kListSeparator);
    if (end == nullptr) end = item + std::strlen(item);
    std::string dir(item, end);
    if (is_absolute(dir)) {
      data_store.dirs.push_back(dir);
    } else if (!dir.empty() && logging::logs(logging::Level::kErrors)) {
      logging::log_text("%s: data directory must be absolute", dir.c_str());
    }
    if (*end == '\0') break;
    item = end + 1;
  }
  load_index();
}

void reset_data_store() { data_store = DataStore{}; }

size_t DataOwnerHash::operator()(const DataOwner& o) const noexcept {
  std::string_view user(o.user, std::strlen(o.user));
  return std::hash<std::string_view>{}(user) ^
         (std::hash<uint32_t>{}(o.addr) * 0x9E3779B97F4A7C15ULL);
}

DataOwner owner_of(const net::Request& r) {
  // The rest of the name stays zero: owners compare by all their bytes.
  DataOwner o;
  std::memcpy(o.user, r.who.user, strnlen(r.who.user, util::kUserWidth));
  o.addr = r.sender.w[0];
  return o;
}

bool name_refused(const char* name) {
  return name == nullptr || std::strpbrk(name, kRefusedChars) != nullptr;
}

std::string data_path(const std::string& dir, const char* name) {
  std::string path = joined_text(dir, name);
  // The default directory is relative itself: it is not put in front twice.
  if (!is_absolute(path) && dir != kDefaultDataDir) {
    path = std::string(kDefaultDataDir) + kPathSeparator + path;
  }
  if (!util::has_extension(path.c_str(), nullptr)) path += kExtension;
  return path;
}

void putdata_request(const net::Request& r) {
  const char* name = r.feature;
  const std::string& dir = request_dirs().front();
  if (request_refused(name, dir)) {
    net::quick_reply(r, net::kStNotStored);
    return;
  }
  std::string path = data_path(dir, name);
  bool done = (r.data_flags & net::kDataDelete) != 0 ? delete_data_file(r, dir, path)
                                                     : write_data_file(r, dir, path);
  net::quick_reply(r, done ? net::kStOk : net::kStNotStored);
}

void getdata_request(const net::Request& r) {
  const char* name = r.feature;
  const std::vector<std::string>& dirs = request_dirs();
  if (request_refused(name, dirs.front())) {
    net::quick_reply(r, net::kStNoData);
    return;
  }
  char data[net::kMaxGetData + 1];
  for (const std::string& dir : dirs) {
    std::string joined = joined_text(dir, name);
    if (server.verbosity >= kTraceVerbosity)
      logging::log_event(r.cid, nullptr, 1, "Looking for data file %s", joined.c_str());
    if (!read_data_file(data_path(dir, name), data)) continue;
    if (server.verbosity >= kTraceVerbosity)
      logging::log_event(r.cid, nullptr, 1, "Found data file %s", joined.c_str());
    net::Packet_t reply;
    net::make_reply(r, &reply, net::kStOk);
    // The reply's text ends at the data's first zero byte.
    net::field_put(reply.b + net::kOffData, data, net::kMaxGetData);
    net::send_reply(r, &reply);
    return;
  }
  net::quick_reply(r, net::kStNoData);
}

}  // namespace tlmd::datastore
