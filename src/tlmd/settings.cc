// The settings table and the INI reader.
//
// Each row ties an INI key to its template (whose second character is the
// option letter used in error texts) and to the function that applies a
// value. read_options reads the rows in order; an error is reported and
// reading goes on, so one bad key does not hide the next.

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "platform/eventlog.h"
#include "platform/profile.h"
#include "tlmd/tlmd.h"
#include "usage/usage.h"
#include "util/mem.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd {

namespace {

// Longest value read from the INI file.
constexpr int kValueMax = 127;

// The event source and first string of a warning about the INI file, which
// does not stop the server.
constexpr const char kEventSource[] = "Service Control Manager";
constexpr const char kWarningTitle[] = "Orva LM warning";

// Each apply function returns the text of the problem with its value, ""
// when there is none.

std::string apply_verbosity(const char* value) {
  server.verbosity = static_cast<int>(util::dec_value(value));
  if (server.verbosity < 1) return std::string("bad number after -v: ") + value;
  return "";
}

std::string apply_start_time(const char* value) {
  server.init_period = util::dec_value(value);
  if (!util::all_digits(value)) return std::string("bad number after -s: ") + value;
  return "";
}

std::string apply_zombie(const char* value) {
  server.zombie_period = util::dec_value(value);
  if (server.zombie_period < kMinZombiePeriod) {
    char text[96];
    std::snprintf(text, sizeof text, "Minimum -z (zombie) period is %ld seconds", kMinZombiePeriod);
    return text;
  }
  return "";
}

std::string apply_log_size(const char* value) {
  long bytes = 0;
  switch (parse_size_value(value, &bytes)) {
    case SizeParse::kOk:
      server.max_log_size = bytes;
      break;
    case SizeParse::kBadNumber:
      return "Invalid number after -m";
    case SizeParse::kBadUnits:
      return "Unknown units after -m; use b, k, m for bytes, kbytes, megabytes";
  }
  return "";
}

std::string apply_port(const char* value) {
  long port = util::dec_value(value);
  if (!util::all_digits(value) || port < 1 || port > 65535)
    return std::string("bad port number: ") + value;
  server.port_setting = static_cast<int>(port);
  return "";
}

// A whole number of seconds from lo to hi into the field.
template <long Server::*field, long lo, long hi>
std::string apply_seconds(const char* value) {
  long secs = util::dec_value(value);
  if (!util::all_digits(value) || secs < lo || secs > hi)
    return "bad number of seconds (" + std::to_string(lo) + " to " + std::to_string(hi) +
           "): " + value;
  server.*field = secs;
  return "";
}

// A count from lo to hi into the field (0 = no limit where lo is 0).
template <long Server::*field, long lo, long hi>
std::string apply_count(const char* value) {
  long n = util::dec_value(value);
  if (!util::all_digits(value) || n < lo || n > hi)
    return "bad number (" + std::to_string(lo) + " to " + std::to_string(hi) + "): " + value;
  server.*field = n;
  return "";
}

// A size in bytes (k and m units as LogFileSizeLimit takes them) into the
// field.
template <long Server::*field>
std::string apply_bytes(const char* value) {
  long bytes = 0;
  if (parse_size_value(value, &bytes) != SizeParse::kOk)
    return std::string("bad size (a number of bytes, k or m): ") + value;
  server.*field = bytes;
  return "";
}

// A peer must miss at least two PINGs in a row before it counts as down: a
// dead time shorter than that is raised to two intervals.
void check_peer_dead_time(const std::function<void(const SettingProblem&)>& report) {
  if (server.peer_dead_time >= 2 * server.ping_interval) return;
  std::string value = std::to_string(server.peer_dead_time);
  server.peer_dead_time = 2 * server.ping_interval;
  report(SettingProblem{"PeerDeadTime", value,
                        "less than twice PingInterval (" + std::to_string(server.ping_interval) +
                            "): using " + std::to_string(server.peer_dead_time) + " seconds"});
}

// A switch: 1 or 0 (yes/no, on/off, true/false are taken too).
bool parse_switch(const char* value, bool* out) {
  static constexpr const char* kOn[] = {"1", "yes", "on", "true"};
  static constexpr const char* kOff[] = {"0", "no", "off", "false"};
  for (const char* w : kOn)
    if (strcasecmp(value, w) == 0) return *out = true, true;
  for (const char* w : kOff)
    if (strcasecmp(value, w) == 0) return *out = false, true;
  return false;
}

// A text setting, taken as it is.
template <std::string Server::*field>
std::string apply_text(const char* value) {
  server.*field = value;
  return "";
}

// A switch: 1 or 0.
template <bool Server::*field>
std::string apply_switch(const char* value) {
  if (!parse_switch(value, &(server.*field))) return std::string("not 0 or 1: ") + value;
  return "";
}

std::string apply_usage_db(const char* value) {
  usage::usage_state.settings.db = value;
  return "";
}

std::string apply_usage_log(const char* value) {
  usage::usage_state.settings.log = value;
  return "";
}

std::string apply_usage_retention(const char* value) {
  long days = util::dec_value(value);
  if (!util::all_digits(value) || days < 0 || days > 36500)
    return std::string("bad number of days (0 to 36500): ") + value;
  usage::usage_state.settings.retention_days = days;
  return "";
}

struct Setting {
  const char* key;
  const char* templ;  // its second character is the option letter
  std::string (*apply)(const char* value);
  // An empty value is a value (it turns something off), not a missing key.
  bool takes_empty = false;
};

// What profile_get gives for a key that is not there, when an empty value
// counts.
constexpr const char kAbsent[] = "\x01";

// Debugging is read by itself, before these rows.
constexpr Setting kSettings[] = {
    {"Verbosity", "-v", apply_verbosity},
    {"StartTime", "-s", apply_start_time},
    {"Zombie", "-z", apply_zombie},
    {"ResourceFile", "-r", apply_text<&Server::resource_file>},
    {"LogFile", "-l", apply_text<&Server::log_file>},
    {"LogFileSizeLimit", "-m", apply_log_size},
    {"Port", "", apply_port},                          // ours: overrides the services database
    {"PackFile", "", apply_text<&Server::pack_file>},  // ours: the packs this server grants
    {"AdminHosts", "",
     apply_text<&Server::admin_hosts>},                // ours: who may send administrative requests
    {"DataDirs", "", apply_text<&Server::data_dirs>},  // ours: where clients' data files are kept
    {"AdminKeyFile", "", apply_text<&Server::admin_key_file>},  // ours: the administration key
    {"AuthWindow", "",
     apply_seconds<&Server::auth_window, 1, 3600>},  // ours: a MAC's time stamp, seconds
    {"RequireSessionSecret", "",
     apply_switch<&Server::require_session_secret>},  // ours: refuse sessions without one
    {"AcceptUnknownPeers", "",
     apply_switch<&Server::accept_unknown_peers>},              // ours: any PING makes a peer
    {"GroupKeyFile", "", apply_text<&Server::group_key_file>},  // ours: the peers' MAC key
    {"PackKey", "", apply_text<&Server::pack_key_file>},        // ours: the pack file's public key
    {"LevelFile", "", apply_text<&Server::level_file>},  // ours: where VERBOSE keeps the level
    // ours: seconds between two PINGs to each peer, and the silence after
    // which a peer is down (read before the check that it is two intervals)
    {"PingInterval", "", apply_seconds<&Server::ping_interval, 1, 60>},
    {"PeerDeadTime", "", apply_seconds<&Server::peer_dead_time, 2, 600>},
    // ours: the usage history's database (empty: none), how many days it
    // keeps, and its JSON lines (a path, or "-" for standard output)
    {"UsageDB", "", apply_usage_db, true},
    {"UsageRetention", "", apply_usage_retention},
    {"UsageLog", "", apply_usage_log, true},
    // ours: limits per host (0 = none): sessions, INITs and PUTDATAs a
    // second and their burst, replies a second to datagrams of no session
    // and their burst
    {"MaxSessionsPerHost", "", apply_count<&Server::max_sessions_per_host, 0, 65535>},
    {"HostRequestRate", "", apply_count<&Server::host_request_rate, 0, 1000000>},
    {"HostRequestBurst", "", apply_count<&Server::host_request_burst, 1, 1000000>},
    {"ReplyRate", "", apply_count<&Server::reply_rate, 0, 1000000>},
    {"ReplyBurst", "", apply_count<&Server::reply_burst, 1, 1000000>},
    // ours: the longest zombie interval and hold a client may set, seconds
    {"MaxZombie", "", apply_seconds<&Server::max_zombie, kMinZombiePeriod, 0x7fffffff>},
    {"MaxHold", "", apply_seconds<&Server::max_hold, 1, 0x7fffffff>},
    // ours: data files one user on one host may keep, and all together
    {"DataFilesPerClient", "", apply_count<&Server::data_files_per_client, 0, 100000000>},
    {"DataBytesPerClient", "", apply_bytes<&Server::data_bytes_per_client>},
    {"DataFilesTotal", "", apply_count<&Server::data_files_total, 0, 100000000>},
    {"DataBytesTotal", "", apply_bytes<&Server::data_bytes_total>},
};

}  // namespace

SizeParse parse_size_value(const char* text, long* bytes) {
  float number = 0;
  char word[kValueMax + 1] = "";
  int got = std::sscanf(text, "%f %127s", &number, word);
  if (got < 1) return SizeParse::kBadNumber;
  float factor = 1;
  if (got == 2) {
    switch (word[0]) {
      case 'b':
        factor = 1;
        break;
      case 'k':
        factor = 1024;
        break;
      case 'm':
        factor = 1048576;
        break;
      default:
        return SizeParse::kBadUnits;
    }
  }
  float product = number * factor;
  // A size must be a finite count of bytes a long can hold.
  if (!std::isfinite(product) || product < 0 || product >= 9.2e18f) return SizeParse::kBadNumber;
  *bytes = static_cast<long>(product);
  return SizeParse::kOk;
}

void read_options(const std::function<void(const SettingProblem&)>& report) {
  const char* section = kServiceName;
  char value[kValueMax + 1];

  platform::profile_get(section, "Debugging", "", value, sizeof value);
  server.debug_flush = value[0] != '\0' && value[1] == 'n';

  for (const Setting& s : kSettings) {
    platform::profile_get(section, s.key, s.takes_empty ? kAbsent : "", value, sizeof value);
    if (s.takes_empty ? std::strcmp(value, kAbsent) == 0 : value[0] == '\0') continue;
    char* copy = util::wrm_mkstr(value);
    if (copy == nullptr) {
      if (logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "Alloc failed in %s", "get_options wrm_mkstr(inbuf)");
      continue;
    }
    std::string problem = s.apply(copy);
    if (!problem.empty()) report(SettingProblem{s.key, copy, problem});
    util::mem_free(copy);
  }
  check_peer_dead_time(report);
  // The message level an administrator set last, kept apart from the
  // settings so that the server need not write its configuration.
  if (!server.level_file.empty()) {
    std::string path = platform::level_path();
    platform::profile_get_at(path, section, "Verbosity", "", value, sizeof value);
    if (value[0] != '\0') {
      std::string problem = apply_verbosity(value);
      if (!problem.empty()) report(SettingProblem{"Verbosity (" + path + ")", value, problem});
    }
  }
}

void get_options(bool echo) {
  const std::string path = platform::profile_path();
  read_options([echo, &path](const SettingProblem& p) {
    service_error(p.text.c_str());
    if (echo)
      say("%s: %s = \"%s\": %s", path.c_str(), p.key.c_str(), p.value.c_str(), p.text.c_str());
  });
}

std::vector<IniWarning> ini_warnings() {
  std::vector<IniWarning> out;
  switch (platform::profile_file_state()) {
    case platform::ProfileFile::kRead:
      break;
    case platform::ProfileFile::kMissing:
      out.push_back({0, "no such file: using built-in defaults"});
      return out;
    case platform::ProfileFile::kNoDirectory:
      out.push_back({0, "no such configuration directory: using built-in defaults"});
      return out;
    case platform::ProfileFile::kUnreadable:
      out.push_back({0, std::string("cannot be read (") + std::strerror(errno) +
                            "): using built-in defaults"});
      return out;
  }
  for (const platform::ProfileEntry& e : platform::profile_entries(platform::profile_text())) {
    bool ours = strcasecmp(e.section.c_str(), kServiceName) == 0;
    if (e.key.empty()) {
      if (!ours) out.push_back({e.line, "unknown section [" + e.section + "] ignored"});
      continue;
    }
    if (!ours) continue;  // reported with its section
    bool known = strcasecmp(e.key.c_str(), "Debugging") == 0;
    for (const Setting& s : kSettings) known = known || strcasecmp(e.key.c_str(), s.key) == 0;
    if (!known)
      out.push_back({e.line, "unknown key \"" + e.key + "\" in [" + e.section + "] ignored"});
  }
  return out;
}

void warn_ini() {
  const std::string path = platform::profile_path();
  for (const IniWarning& w : ini_warnings()) {
    platform::event_report_error(kEventSource, kWarningTitle, (path + ": " + w.text).c_str());
    say("%s: %s", path.c_str(), w.text.c_str());
  }
}

}  // namespace tlmd
