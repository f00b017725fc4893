// The settings table and the INI reader.
//
// Each row ties an INI key to its template (whose second character is the
// option letter used in error texts) and to the function that applies a
// value. get_options reads the rows in order; an error is reported through
// service_error and reading goes on, so one bad key does not hide the next.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "platform/profile.h"
#include "tlmd/tlmd.h"
#include "util/mem.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd {

namespace {

// Longest value read from the INI file.
constexpr int kValueMax = 127;

void report(const std::string& text) { service_error(text.c_str()); }

void apply_verbosity(const char* value) {
  server.verbosity = static_cast<int>(util::dec_value(value));
  if (server.verbosity < 1) report(std::string("bad number after -v: ") + value);
}

void apply_start_time(const char* value) {
  if (!util::all_digits(value)) report(std::string("bad number after -s: ") + value);
  server.init_period = util::dec_value(value);
}

void apply_zombie(const char* value) {
  server.zombie_period = util::dec_value(value);
  if (server.zombie_period < kMinZombiePeriod) {
    char text[96];
    std::snprintf(text, sizeof text, "Minimum -z (zombie) period is %ld seconds", kMinZombiePeriod);
    report(text);
  }
}

void apply_resource_file(const char* value) { server.resource_file = value; }

void apply_log_file(const char* value) { server.log_file = value; }

void apply_log_size(const char* value) {
  long bytes = 0;
  switch (parse_size_value(value, &bytes)) {
    case SizeParse::kOk:
      server.max_log_size = bytes;
      break;
    case SizeParse::kBadNumber:
      report("Invalid number after -m");
      break;
    case SizeParse::kBadUnits:
      report("Unknown units after -m; use b, k, m for bytes, kbytes, megabytes");
      break;
  }
}

void apply_port(const char* value) {
  long port = util::dec_value(value);
  if (!util::all_digits(value) || port < 1 || port > 65535) {
    report(std::string("bad port number: ") + value);
    return;
  }
  server.port_setting = static_cast<int>(port);
}

void apply_pack_file(const char* value) { server.pack_file = value; }

void apply_admin_hosts(const char* value) { server.admin_hosts = value; }

void apply_data_dirs(const char* value) { server.data_dirs = value; }

struct Setting {
  const char* key;
  const char* templ;  // its second character is the option letter
  void (*apply)(const char* value);
};

// Debugging is read by itself, before these rows.
constexpr Setting kSettings[] = {
    {"Verbosity", "-v", apply_verbosity},
    {"StartTime", "-s", apply_start_time},
    {"Zombie", "-z", apply_zombie},
    {"ResourceFile", "-r", apply_resource_file},
    {"LogFile", "-l", apply_log_file},
    {"LogFileSizeLimit", "-m", apply_log_size},
    {"Port", "", apply_port},               // ours: overrides the services database
    {"PackFile", "", apply_pack_file},      // ours: the packs this server grants
    {"AdminHosts", "", apply_admin_hosts},  // ours: who may send administrative requests
    {"DataDirs", "", apply_data_dirs},      // ours: where clients' data files are kept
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

void get_options() {
  const char* section = kServiceName;
  char value[kValueMax + 1];

  platform::profile_get(section, "Debugging", "", value, sizeof value);
  server.debug_flush = value[0] != '\0' && value[1] == 'n';

  for (const Setting& s : kSettings) {
    platform::profile_get(section, s.key, "", value, sizeof value);
    if (value[0] == '\0') continue;
    char* copy = util::wrm_mkstr(value);
    if (copy == nullptr) {
      if (server.verbosity >= 1)
        logging::log_event(0, nullptr, 1, "Alloc failed in %s", "get_options wrm_mkstr(inbuf)");
      continue;
    }
    s.apply(copy);
    util::mem_free(copy);
  }
}

}  // namespace tlmd
