#include "platform/profile.h"

#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/server.h"

namespace tlmd::platform {

namespace {

constexpr const char kDefaultConfigDir[] = "/etc/tlmd";

// Loads the INI file into ini. A missing file is an empty profile; false only
// when the file exists but cannot be read.
bool load_profile(CSimpleIniA& ini, const std::string& path) {
  SI_Error rc = ini.LoadFile(path.c_str());
  if (rc == SI_OK) return true;
  return rc == SI_FILE && errno == ENOENT;
}

// Writes data to a temporary file beside path, flushes it to disk and renames
// it over path, so that readers see either the old or the new file whole.
bool replace_file(const std::string& path, const std::string& data) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (ok && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The new file keeps the old one's permissions.
  struct stat st {};
  mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (ok) ok = fchmod(fd, mode) == 0 && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}

// Blanks around keys, values and section names, as the reader trims them.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Case-insensitive equality, as the reader matches sections and keys.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the file text: its bytes [begin, end) without the line end,
// next where the following line starts. For a key line, the value's bytes
// are [value_begin, value_end).
struct Line {
  size_t begin, end, next;
  enum Kind { kOther, kSection, kKey } kind;
  std::string_view name;  // section or key
  size_t value_begin, value_end;
};

// The part of the file text the reader sees: it stops at a NUL byte.
std::string_view visible(const std::string& text) {
  return std::string_view(text.data(), std::strlen(text.c_str()));
}

// Where the first line starts: after a UTF-8 byte order mark, which the
// reader skips.
size_t first_line(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0; }

// Reads the line at at. A line ends at LF, CR LF or a lone CR, as for the
// reader.
Line read_line(std::string_view text, size_t at) {
  Line l{at, text.size(), text.size(), Line::kOther, {}, 0, 0};
  size_t nl = text.find_first_of("\r\n", at);
  if (nl != std::string_view::npos) {
    l.end = nl;
    l.next = text[nl] == '\r' && nl + 1 < text.size() && text[nl + 1] == '\n' ? nl + 2 : nl + 1;
  }
  std::string_view body = trim(text.substr(at, l.end - at));
  if (body.empty() || body[0] == ';' || body[0] == '#') return l;
  if (body[0] == '[') {
    size_t close = body.find(']');
    if (close == std::string_view::npos) return l;
    l.kind = Line::kSection;
    l.name = trim(body.substr(1, close - 1));
    return l;
  }
  size_t eq = text.find('=', at);
  if (eq == std::string_view::npos || eq >= l.end) return l;
  l.kind = Line::kKey;
  l.name = trim(text.substr(at, eq - at));
  size_t vb = eq + 1;
  while (vb < l.end && is_blank(text[vb])) ++vb;
  size_t ve = l.end;
  while (ve > vb && is_blank(text[ve - 1])) --ve;
  l.value_begin = vb;
  l.value_end = ve;
  return l;
}

// Reads the whole INI file at path into text; a missing file is empty text.
bool read_profile(std::string* text, const std::string& path) {
  text->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

std::string config_dir() {
  const char* dir = std::getenv("TLMD_CONFIG_DIR");
  if (dir == nullptr || *dir == '\0') dir = kDefaultConfigDir;
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path;
}

std::string config_file(const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  return config_dir() + name;
}

std::string profile_path() {
  // The file is named after the service, cut to 8 characters.
  std::string name(kServiceName, std::min<size_t>(8, std::strlen(kServiceName)));
  return config_dir() + name + ".ini";
}

std::string level_path() {
  return server.level_file.empty() ? profile_path() : config_file(server.level_file);
}

int profile_get(const char* section, const char* key, const char* def, char* out, int out_size) {
  return profile_get_at(profile_path(), section, key, def, out, out_size);
}

int profile_get_at(const std::string& path, const char* section, const char* key, const char* def,
                   char* out, int out_size) {
  if (out_size <= 0) return 0;
  CSimpleIniA ini;
  const char* value = def;
  if (load_profile(ini, path)) value = ini.GetValue(section, key, def);
  if (value == nullptr) value = "";
  size_t n = std::min(std::strlen(value), static_cast<size_t>(out_size - 1));
  std::memcpy(out, value, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

std::string profile_text_put(const std::string& text, const char* section, const char* key,
                             const char* value) {
  const std::string_view vis = visible(text);
  const std::string eol = vis.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  bool in_section = false;
  bool section_seen = false;
  size_t last_key_line = std::string::npos;  // the last line setting key in section
  size_t insert_at = std::string::npos;      // after the section's last setting
  for (size_t at = first_line(vis); at < vis.size();) {
    Line l = read_line(vis, at);
    if (l.kind == Line::kSection) {
      in_section = same_name(l.name, section);
      if (in_section) {
        section_seen = true;
        insert_at = l.next;
      }
    } else if (l.kind == Line::kKey && in_section) {
      insert_at = l.next;
      if (same_name(l.name, key)) last_key_line = at;
    }
    at = l.next;
  }
  std::string out;
  if (last_key_line != std::string::npos) {
    Line l = read_line(vis, last_key_line);
    out.reserve(text.size() + std::strlen(value));
    out.append(text, 0, l.value_begin);
    out.append(value);
    out.append(text, l.value_end, std::string::npos);
    return out;
  }
  std::string added;
  if (!section_seen) added = std::string("[") + section + "]" + eol;
  added += std::string(key) + "=" + value;
  // What follows a NUL byte is not read: new lines go before it.
  if (!section_seen) insert_at = vis.size();
  // A last line without a line end gets one before the new line, which then
  // ends the text without one, as it did.
  bool at_open_end = insert_at == vis.size() && insert_at > first_line(vis) && vis.back() != '\n' &&
                     vis.back() != '\r';
  out.append(text, 0, insert_at);
  if (at_open_end) out += eol;
  out += added;
  if (!at_open_end) out += eol;
  out.append(text, insert_at, std::string::npos);
  return out;
}

bool profile_put(const char* section, const char* key, const char* value) {
  return profile_put_at(profile_path(), section, key, value);
}

bool profile_put_at(const std::string& path, const char* section, const char* key,
                    const char* value) {
  std::string text;
  if (!read_profile(&text, path)) return false;
  return replace_file(path, profile_text_put(text, section, key, value));
}

ProfileFile profile_file_state() {
  std::string path = profile_path();
  if (access(path.c_str(), F_OK) != 0) {
    std::string dir = path.substr(0, path.rfind('/') + 1);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ProfileFile::kNoDirectory;
    return ProfileFile::kMissing;
  }
  std::string text;
  return read_profile(&text, path) ? ProfileFile::kRead : ProfileFile::kUnreadable;
}

std::vector<ProfileEntry> profile_entries(const std::string& text) {
  std::vector<ProfileEntry> out;
  std::string section;
  int number = 0;
  const std::string_view vis = visible(text);
  for (size_t at = first_line(vis); at < vis.size();) {
    Line l = read_line(vis, at);
    ++number;
    if (l.kind == Line::kSection) {
      section = std::string(l.name);
      out.push_back({number, section, "", ""});
    } else if (l.kind == Line::kKey) {
      out.push_back({number, section, std::string(l.name),
                     std::string(vis.substr(l.value_begin, l.value_end - l.value_begin))});
    }
    at = l.next;
  }
  return out;
}

std::string profile_text() {
  std::string text;
  if (!read_profile(&text, profile_path())) text.clear();
  return text;
}

}  // namespace tlmd::platform
