#include "catalogue/packfile.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "log/log.h"
#include "util/server.h"
#include "util/textfile.h"

namespace tlmd::catalogue {

namespace {

// Longest line the file may have, line end not counted.
constexpr size_t kMaxLine = 4095;
// Longest server host name.
constexpr size_t kMaxHostName = 64;
// Highest token count of a limited pack.
constexpr uint64_t kMaxCount = kUnlimited - 1;
constexpr uint64_t kMaxInt32 = 0x7FFFFFFF;
constexpr uint64_t kMaxUint32 = 0xFFFFFFFF;
// Characters of a bad field quoted in an error text.
constexpr int kQuoted = 64;

// One pack line, parsed.
struct PackLine {
  std::string_view feature;
  int32_t number = 0;
  int32_t subnumber = 0;
  uint32_t id = 0;
  int32_t licenses = 0;
  int32_t softlimit = 0;
  bool has_softlimit = false;
  std::string alias;
  bool has_alias = false;
  std::string vendordata;
  bool has_vendordata = false;
  std::vector<std::string> servers;
  bool has_servers = false;
};

// An error text built like printf.
std::string say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string say(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(buf);
}

int quoted_len(std::string_view text) {
  return text.size() < kQuoted ? static_cast<int>(text.size()) : kQuoted;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The fields of a line, split at runs of blanks and tabs.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Reads text that is all decimal digits (at least one) and at most max.
bool read_decimal(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return false;
  }
  *out = value;
  return true;
}

// Reads "0x" or "0X" and hexadecimal digits (at least one) of at most max.
bool read_hex(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  uint64_t value = 0;
  for (char c : text.substr(2)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > max) return false;
  }
  *out = value;
  return true;
}

// <number>[.<subnumber>]; an error text, or "" when it reads.
std::string read_number(std::string_view text, PackLine* out) {
  size_t dot = text.find('.');
  std::string_view major = text.substr(0, dot);
  std::string_view minor = dot == std::string_view::npos ? "0" : text.substr(dot + 1);
  uint64_t number = 0;
  uint64_t subnumber = 0;
  if (!read_decimal(major, kMaxInt32, &number) || !read_decimal(minor, kMaxInt32, &subnumber))
    return say("bad pack number \"%.*s\": <number>[.<subnumber>] in decimal expected",
               quoted_len(text), text.data());
  out->number = static_cast<int32_t>(number);
  out->subnumber = static_cast<int32_t>(subnumber);
  return "";
}

std::string read_id(std::string_view text, PackLine* out) {
  uint64_t id = 0;
  if (!read_decimal(text, kMaxUint32, &id) && !read_hex(text, kMaxUint32, &id))
    return say("bad id \"%.*s\": 0 to 4294967295, decimal or 0x hexadecimal expected",
               quoted_len(text), text.data());
  out->id = static_cast<uint32_t>(id);
  return "";
}

std::string read_count(std::string_view text, PackLine* out) {
  if (text == "U") {
    out->licenses = kUnlimited;
    return "";
  }
  uint64_t count = 0;
  if (!read_decimal(text, kMaxCount, &count) || count == 0)
    return say("count must be 1 to %ld or U", static_cast<long>(kMaxCount));
  out->licenses = static_cast<int32_t>(count);
  return "";
}

// A text option of 1 to max bytes.
std::string read_text_option(std::string_view key, std::string_view value, size_t max,
                             std::string* out) {
  if (value.empty() || value.size() > max)
    return say("%.*s must be 1 to %zu bytes", quoted_len(key), key.data(), max);
  out->assign(value);
  return "";
}

// servers=<host>[,<host>...]: none of them empty.
std::string read_servers(std::string_view value, PackLine* out) {
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    std::string_view name = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (name.empty()) return say("empty server name in \"%.*s\"", quoted_len(value), value.data());
    if (name.size() > kMaxHostName) return say("server name longer than %zu bytes", kMaxHostName);
    out->servers.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return "";
}

// One keyword=value option after the count.
std::string read_option(std::string_view field, PackLine* out) {
  size_t eq = field.find('=');
  if (eq == std::string_view::npos)
    return say("expected keyword=value, found \"%.*s\"", quoted_len(field), field.data());
  std::string_view key = field.substr(0, eq);
  std::string_view value = field.substr(eq + 1);
  bool* seen = nullptr;
  if (key == "softlimit") {
    seen = &out->has_softlimit;
  } else if (key == "alias") {
    seen = &out->has_alias;
  } else if (key == "vendordata") {
    seen = &out->has_vendordata;
  } else if (key == "servers") {
    seen = &out->has_servers;
  } else {
    return say("unknown keyword \"%.*s\"", quoted_len(key), key.data());
  }
  if (*seen) return say("repeated option \"%.*s\"", quoted_len(key), key.data());
  *seen = true;

  if (key == "softlimit") {
    uint64_t limit = 0;
    if (!read_decimal(value, kMaxInt32, &limit))
      return say("bad softlimit \"%.*s\": 0 or more expected", quoted_len(value), value.data());
    out->softlimit = static_cast<int32_t>(limit);
    return "";
  }
  if (key == "alias") return read_text_option(key, value, kMaxAlias, &out->alias);
  if (key == "vendordata") return read_text_option(key, value, kMaxVendorData, &out->vendordata);
  return read_servers(value, out);
}

// Parses the fields of a pack line; an error text, or "" when it reads.
std::string parse_pack_line(const std::vector<std::string_view>& fields, PackLine* out) {
  if (fields[0] != "PACK")
    return say("expected PACK, found \"%.*s\"", quoted_len(fields[0]), fields[0].data());
  if (fields.size() < 5)
    return "missing fields: PACK <feature> <number>[.<subnumber>] <id> <count> expected";
  out->feature = fields[1];
  if (out->feature.size() > static_cast<size_t>(kMaxFeatureName))
    return say("feature name longer than %d bytes", kMaxFeatureName);
  std::string error = read_number(fields[2], out);
  if (error.empty()) error = read_id(fields[3], out);
  if (error.empty()) error = read_count(fields[4], out);
  for (size_t i = 5; error.empty() && i < fields.size(); ++i) error = read_option(fields[i], out);
  return error;
}

// Adds the pack of a parsed line; the catalogue logs a rejection.
void add_line_pack(const PackLine& line, const char* path, int lineno) {
  std::string feature(line.feature);
  std::string source = std::string(path) + ":" + std::to_string(lineno);
  std::vector<const char*> servers;
  if (line.has_servers) {
    for (const std::string& name : line.servers) servers.push_back(name.c_str());
  } else {
    servers.push_back(server.hostname.c_str());
  }
  PackSpec spec;
  spec.feature = feature.c_str();
  spec.alias = line.has_alias ? line.alias.c_str() : nullptr;
  spec.vendordata = line.has_vendordata ? line.vendordata.c_str() : nullptr;
  spec.number = line.number;
  spec.subnumber = line.subnumber;
  spec.id = line.id;
  spec.licenses = line.licenses;
  spec.softlimit = line.softlimit;
  spec.servers = servers.data();
  spec.nservers = static_cast<int>(servers.size());
  spec.source_name = source.c_str();
  add_pack(spec);
}

// Handles one line of the file (its line end removed); too_long when the
// reader passed over a line longer than kMaxLine.
void read_one_line(std::string_view text, bool too_long, const char* path, int lineno) {
  std::string error;
  if (too_long) {
    error = say("line longer than %zu bytes", kMaxLine);
  } else if (text.find('\0') != std::string_view::npos) {
    error = "line holds a NUL byte";
  } else {
    std::vector<std::string_view> fields = split_fields(text);
    if (fields.empty() || fields[0][0] == '#') return;
    PackLine line;
    error = parse_pack_line(fields, &line);
    if (error.empty()) {
      add_line_pack(line, path, lineno);
      return;
    }
  }
  if (server.verbosity >= 1)
    logging::log_event(0, nullptr, 1, "%s, line %d: %s", path, lineno, error.c_str());
}

// Handles one line; a line whose pack cannot be had for want of memory is
// skipped like a bad one (add_pack adds all of a pack or nothing).
void read_line(std::string_view text, bool too_long, const char* path, int lineno) {
  try {
    read_one_line(text, too_long, path, lineno);
  } catch (const std::bad_alloc&) {
    if (server.verbosity >= 1)
      logging::log_event(0, nullptr, 1, "%s, line %d: Alloc failed in %s", path, lineno,
                         "read_pack_file");
  }
}

}  // namespace

bool read_pack_file(const char* path) {
  util::TextFile file;
  const char* why = nullptr;
  if (!util::open_text_file(file, path, kMaxLine, true, &why)) {
    if (server.verbosity >= 1)
      logging::log_event(0, nullptr, 1, "Can't open pack file \"%s\": %s", path, why);
    return false;
  }
  std::string_view text;
  util::LineRead got;
  while ((got = util::next_line(file, &text)) != util::LineRead::kEnd)
    read_line(text, got == util::LineRead::kTooLong, path, file.lineno);
  // A read error (a failing disk) is as bad as a missing file: the packs
  // read so far stay, but the caller learns the file failed.
  bool read_ok = !file.error;
  if (!read_ok && server.verbosity >= 1)
    logging::log_event(0, nullptr, 1, "Error reading pack file \"%s\": %s", path,
                       logging::error_text());
  util::close_text_file(file);
  return read_ok;
}

bool load_packs() {
  if (server.pack_file.empty()) {
    if (server.verbosity >= 1) logging::log_event(0, nullptr, 1, "No pack file");
    return true;
  }
  return read_pack_file(server.pack_file.c_str());
}

}  // namespace tlmd::catalogue
