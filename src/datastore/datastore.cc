#include "datastore/datastore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/log.h"
#include "net/reply.h"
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

}  // namespace

void set_data_dirs(const char* setting) {
  data_store.dirs.clear();
  if (setting == nullptr) return;
  const char* item = setting;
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
}

void reset_data_store() { data_store = DataStore{}; }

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
  if (server.verbosity >= kTraceVerbosity) {
    logging::log_event(r.cid, nullptr, 1, "Writing data file %s", joined_text(dir, name).c_str());
  }
  std::string path = data_path(dir, name);
  bool done = (r.data_flags & net::kDataDelete) != 0
                  ? unlink(path.c_str()) == 0
                  : replace_file(path, r.data, (r.data_flags & net::kDataRaw) == 0);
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
