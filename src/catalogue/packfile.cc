#include "catalogue/packfile.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/packsig.h"
#include "log/log.h"
#include "platform/profile.h"
#include "util/keyfile.h"
#include "util/server.h"
#include "util/textfile.h"

namespace tlmd::catalogue {

namespace {

// Longest line the file may have, line end not counted.
constexpr size_t kMaxLine = 4095;
// Largest file read: the file is held whole while it is checked and parsed.
constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;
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
  std::string feature;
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

// A parsed line as add_pack takes it, with what its spec points into: the
// servers the line names (or this server alone) and the line's name.
struct LineSpec {
  std::vector<const char*> servers;
  std::string source;
  PackSpec spec;
};

void make_spec(const PackLine& line, const char* path, int lineno, LineSpec* out) {
  out->source = std::string(path) + ":" + std::to_string(lineno);
  if (line.has_servers) {
    for (const std::string& name : line.servers) out->servers.push_back(name.c_str());
  } else {
    out->servers.push_back(server.hostname.c_str());
  }
  PackSpec& spec = out->spec;
  spec.feature = line.feature.c_str();
  spec.alias = line.has_alias ? line.alias.c_str() : nullptr;
  spec.vendordata = line.has_vendordata ? line.vendordata.c_str() : nullptr;
  spec.number = line.number;
  spec.subnumber = line.subnumber;
  spec.id = line.id;
  spec.licenses = line.licenses;
  spec.softlimit = line.softlimit;
  spec.servers = out->servers.data();
  spec.nservers = static_cast<int>(out->servers.size());
  spec.source_name = out->source.c_str();
}

// One pack line that parsed, with its line number.
struct ParsedPack {
  PackLine line;
  int lineno;
};

// The whole file, parsed: its packs and its bad lines, each in line order.
struct ParsedFile {
  bool opened = false;
  const char* open_error = nullptr;  // why it could not be opened
  bool read_error = false;           // a read failed part way
  std::string read_error_text;
  // PackKey is set and the file does not verify with it, or the key cannot
  // be read: nothing of the file is taken.
  bool refused = false;
  std::string refusal;  // why, and what to do
  int short_lines = 0;  // lines that could not be held for want of memory
  std::vector<ParsedPack> packs;
  std::vector<PackFileProblem> problems;
};

// Parses one line (its line end removed) into file; too_long when the reader
// passed over a line longer than kMaxLine.
void parse_one_line(std::string_view text, bool too_long, int lineno, ParsedFile* file) {
  std::string error;
  if (too_long) {
    error = say("line longer than %zu bytes", kMaxLine);
  } else if (text.find('\0') != std::string_view::npos) {
    error = "line holds a NUL byte";
  } else {
    std::vector<std::string_view> fields = split_fields(text);
    if (fields.empty() || fields[0][0] == '#') return;
    ParsedPack pack{PackLine{}, lineno};
    error = parse_pack_line(fields, &pack.line);
    if (error.empty()) {
      file->packs.push_back(std::move(pack));
      return;
    }
  }
  file->problems.push_back(PackFileProblem{lineno, std::move(error)});
}

// Reads what is left of tf's file, up to the size it had when it was
// opened, into *out. False with *why on a read error or a file larger than
// kMaxFileBytes, which is refused before any memory is taken for it.
bool read_rest(util::TextFile& tf, std::string* out, std::string* why) {
  if (tf.left > static_cast<off_t>(kMaxFileBytes)) {
    *why = say("larger than %zu bytes", kMaxFileBytes);
    return false;
  }
  out->resize(static_cast<size_t>(tf.left));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = read(tf.fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = logging::error_text();
      return false;
    }
    if (n == 0) break;  // it shrank since it was opened
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return true;
}

// With PackKey set, whether bytes verify with the public key it names; when
// not, *why says what is wrong and what to do.
bool signature_ok(std::string_view bytes, std::string* why) {
  if (server.pack_key_file.empty()) return true;
  std::string key_path = platform::config_file(server.pack_key_file);
  util::Secret key;
  std::string key_why;
  if (util::read_key_file(key_path, util::kSignPublicBytes, false, &key, &key_why) !=
      util::KeyRead::kOk) {
    *why = "PackKey: " + key_why +
           ": the pack file cannot be checked (the key is made by tlm pack keygen)";
    return false;
  }
  SignatureCheck sig = verify_pack_signature(bytes, key);
  if (sig.state == PackSignature::kValid) return true;
  *why = "signature check failed: " + sig.text + " (key " + key_path +
         "); sign the file with tlm pack sign --key SECRET FILE";
  return false;
}

// Splits bytes into lines as util::next_line does with strip_cr (a "\r"
// before the "\n" belongs to the line end, a last line may have no line
// end) and parses each. A line that cannot be held for want of memory is
// counted and logged.
void parse_lines(std::string_view bytes, const char* path, ParsedFile* file) {
  int lineno = 0;
  for (size_t at = 0; at < bytes.size();) {
    size_t nl = bytes.find('\n', at);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view text = bytes.substr(at, end - at);
    at = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    bool too_long = text.size() > kMaxLine;
    ++lineno;
    try {
      parse_one_line(too_long ? text.substr(0, kMaxLine) : text, too_long, lineno, file);
    } catch (const std::bad_alloc&) {
      ++file->short_lines;
      if (logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "%s, line %d: Alloc failed in %s", path, lineno,
                           "read_pack_file");
    }
  }
}

// Parses the file at path. The file is read whole before a line is parsed,
// so that the bytes whose signature is checked are the bytes taken.
void parse_file(const char* path, ParsedFile* file) {
  util::TextFile tf;
  if (!util::open_text_file(tf, path, kMaxLine, true, &file->open_error)) return;
  file->opened = true;
  std::string bytes;
  bool read = false;
  try {
    // A read error (a failing disk) is as bad as a missing file.
    read = read_rest(tf, &bytes, &file->read_error_text);
  } catch (const std::bad_alloc&) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "read_pack_file");
    file->read_error_text = "memory short";
  }
  util::close_text_file(tf);
  if (!read) {
    file->read_error = true;
    return;
  }
  if (!signature_ok(bytes, &file->refusal)) {
    file->refused = true;
    return;
  }
  parse_lines(bytes, path, file);
}

// Why file cannot be taken, in one line; "" when it can.
std::string failure_text(const ParsedFile& file) {
  if (!file.opened) return say("cannot be read: %s", file.open_error);
  if (file.read_error) return "error reading it: " + file.read_error_text;
  if (file.refused) return file.refusal;
  return "";
}

void log_problem(const char* path, const PackFileProblem& problem) {
  if (logging::logs(logging::Level::kErrors))
    logging::log_event(0, nullptr, 1, "%s, line %d: %s", path, problem.line, problem.text.c_str());
}

void log_open_error(const char* path, const ParsedFile& file) {
  if (!logging::logs(logging::Level::kErrors)) return;
  if (!file.opened)
    logging::log_event(0, nullptr, 1, "Can't open pack file \"%s\": %s", path, file.open_error);
  else if (file.read_error)
    logging::log_event(0, nullptr, 1, "Error reading pack file \"%s\": %s", path,
                       file.read_error_text.c_str());
  else if (file.refused)
    logging::log_event(0, nullptr, 1, "Pack file \"%s\" refused: %s", path, file.refusal.c_str());
}

// The problems a catalogue would meet adding the packs of file: a
// (feature, id) that an earlier line already gave.
std::vector<PackFileProblem> duplicate_problems(const ParsedFile& file) {
  std::vector<PackFileProblem> problems;
  std::map<std::pair<std::string, uint32_t>, const ParsedPack*> seen;
  for (const ParsedPack& p : file.packs) {
    auto [it, fresh] = seen.emplace(std::make_pair(p.line.feature, p.line.id), &p);
    if (fresh) continue;
    const PackLine& first = it->second->line;
    problems.push_back(PackFileProblem{
        p.lineno, say("Duplicate License Pack rejected: same ID as Pack %02d.%d (line %d)",
                      first.number, first.subnumber, it->second->lineno)});
  }
  return problems;
}

// Every bad line of the file, a repeated (feature, id) included, in line
// order.
std::vector<PackFileProblem> line_problems(const ParsedFile& file) {
  std::vector<PackFileProblem> problems = file.problems;
  std::vector<PackFileProblem> duplicates = duplicate_problems(file);
  problems.insert(problems.end(), duplicates.begin(), duplicates.end());
  std::stable_sort(
      problems.begin(), problems.end(),
      [](const PackFileProblem& a, const PackFileProblem& b) { return a.line < b.line; });
  return problems;
}

}  // namespace

PackFileCheck check_pack_file(const char* path) {
  ParsedFile file;
  parse_file(path, &file);
  PackFileCheck check;
  check.opened = file.opened && !file.read_error;
  if (!file.opened)
    check.problems.push_back(PackFileProblem{0, say("Can't open pack file: %s", file.open_error)});
  else if (file.read_error)
    check.problems.push_back(
        PackFileProblem{0, "Error reading pack file: " + file.read_error_text});
  if (file.refused) {
    // A file that does not verify stops start-up like one that cannot be
    // read.
    check.opened = false;
    check.problems.push_back(PackFileProblem{0, file.refusal});
  }
  if (file.short_lines > 0)
    check.problems.push_back(PackFileProblem{0, "memory short: some lines were not read"});
  std::vector<PackFileProblem> lines = line_problems(file);
  // One pack for each (feature, id): the lines beyond the parse problems
  // are repeats.
  size_t repeats = lines.size() - file.problems.size();
  check.packs = static_cast<int>(file.packs.size() - repeats);
  check.problems.insert(check.problems.end(), lines.begin(), lines.end());
  for (const ParsedPack& p : file.packs)
    for (const std::string& name : p.line.servers)
      if (std::find(check.servers.begin(), check.servers.end(), name) == check.servers.end())
        check.servers.push_back(name);
  return check;
}

bool read_pack_file(const char* path, std::string* why) {
  ParsedFile file;
  parse_file(path, &file);
  if (why != nullptr) *why = failure_text(file);
  if (!file.opened || file.refused) {
    log_open_error(path, file);
    return false;
  }
  // The bad lines and the packs are taken in line order, so that the log
  // tells of each line where it stands.
  int loaded = 0;
  int rejected = static_cast<int>(file.problems.size()) + file.short_lines;
  size_t next_problem = 0;
  for (const ParsedPack& p : file.packs) {
    while (next_problem < file.problems.size() && file.problems[next_problem].line < p.lineno)
      log_problem(path, file.problems[next_problem++]);
    // A pack that cannot be had for want of memory is skipped like a bad
    // line (add_pack adds all of a pack or nothing).
    bool added = false;
    try {
      LineSpec ls;
      make_spec(p.line, path, p.lineno, &ls);
      added = add_pack(ls.spec) == 0;
    } catch (const std::bad_alloc&) {
      if (logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "%s, line %d: Alloc failed in %s", path, p.lineno,
                           "read_pack_file");
    }
    if (added)
      ++loaded;
    else
      ++rejected;
  }
  while (next_problem < file.problems.size()) log_problem(path, file.problems[next_problem++]);
  logging::log_text("%d packs loaded, %d lines rejected", loaded, rejected);
  log_open_error(path, file);
  return !file.read_error;
}

namespace {

RereadResult reread_file(const char* path) {
  RereadResult result;
  ParsedFile file;
  parse_file(path, &file);
  std::vector<PackFileProblem> problems = line_problems(file);
  if (!file.opened || file.read_error || file.refused || !problems.empty() ||
      file.short_lines > 0) {
    log_open_error(path, file);
    for (const PackFileProblem& problem : problems) log_problem(path, problem);
    std::string why;
    if (!file.opened)
      why = say("can't open it: %s", file.open_error);
    else if (file.read_error)
      why = "error reading it: " + file.read_error_text;
    else if (file.refused)
      why = file.refusal;
    else if (problems.empty())
      why = "memory short";
    else
      why = say("line %d: %s", problems[0].line, problems[0].text.c_str()) +
            (problems.size() > 1 ? say(" (and %zu more bad lines)", problems.size() - 1) : "");
    result.text = say("Pack file \"%s\" not reread, nothing changed: ", path) + why;
    return result;
  }

  // Every pack of the file is added or brought up to date; the ones the
  // file no longer lists are retired.
  auto find_pack = [](const char* name, uint32_t id) -> Pack* {
    Feature* feature = find_feature(name);
    if (feature == nullptr) return nullptr;
    auto it = state.packs_by_id.find({feature, id});
    return it != state.packs_by_id.end() ? it->second : nullptr;
  };
  std::vector<const Pack*> listed;
  listed.reserve(file.packs.size());
  for (const ParsedPack& p : file.packs) {
    LineSpec ls;
    make_spec(p.line, path, p.lineno, &ls);
    Pack* pack = find_pack(ls.spec.feature, ls.spec.id);
    if (pack == nullptr) {
      if (add_pack(ls.spec) == 0) ++result.added;
      pack = find_pack(ls.spec.feature, ls.spec.id);
    } else {
      int got = update_pack(pack, ls.spec);
      if (got > 0) ++result.changed;
      if (got == 0) ++result.unchanged;
    }
    if (pack != nullptr) listed.push_back(pack);
  }
  std::sort(listed.begin(), listed.end());
  for (Feature* f = state.features; f != nullptr; f = f->next) {
    for (Pack* p = f->packs; p != nullptr; p = p->next) {
      if (p->retired || std::binary_search(listed.begin(), listed.end(), p)) continue;
      retire_pack(p);
      ++result.removed;
    }
  }
  sweep_retired_packs();
  result.ok = true;
  result.text = say("Pack file \"%s\" reread: %d added, %d changed, %d removed, %d unchanged", path,
                    result.added, result.changed, result.removed, result.unchanged);
  return result;
}

}  // namespace

RereadResult reread_pack_file(const char* path) {
  try {
    return reread_file(path);
  } catch (const std::bad_alloc&) {
    // Part of the file may have been applied: the packs it adds or changes
    // first; none is retired before the whole file has been applied.
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "reread_pack_file");
    RereadResult result;
    result.text = "Pack file not reread whole: memory short";
    return result;
  }
}

bool load_packs() { return load_packs(nullptr); }

bool load_packs(std::string* why) {
  if (why != nullptr) why->clear();
  if (server.pack_file.empty()) {
    if (logging::logs(logging::Level::kErrors)) logging::log_event(0, nullptr, 1, "No pack file");
    return true;
  }
  logging::log_text("Pack file = %s", server.pack_file.c_str());
  return read_pack_file(server.pack_file.c_str(), why);
}

}  // namespace tlmd::catalogue
