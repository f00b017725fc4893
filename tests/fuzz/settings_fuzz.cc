// Fuzz target: the INI settings. The input is written as the INI file and
// read as process entry reads it (the built-in defaults, then get_options);
// bad values are reported as error events, which the fuzz set-up drops.
// Then the file is changed as a VERBOSE request changes it (profile_put of
// Verbosity) and read again: the new level must be read back and every
// other setting must read as before, since the rewrite keeps the other
// lines.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_env.h"
#include "log/log.h"
#include "platform/profile.h"
#include "tlmd/tlmd.h"
#include "util/server.h"

using namespace tlmd;

namespace {

std::string ini_path;
std::string log_path;

// The settings get_options fills, as one text to compare.
std::string settings_text() {
  return "Debugging=" + std::to_string(server.debug_flush) +
         " StartTime=" + std::to_string(server.init_period) +
         " Zombie=" + std::to_string(server.zombie_period) +
         " ResourceFile=" + server.resource_file + " LogFile=" + server.log_file +
         " LogFileSizeLimit=" + std::to_string(server.max_log_size) +
         " Port=" + std::to_string(server.port_setting) + " PackFile=" + server.pack_file +
         " AdminHosts=" + server.admin_hosts + " DataDirs=" + server.data_dirs;
}

// Process entry's reading of the settings.
void read_settings() {
  server_reset();
  service_reset();
  server.zombie_period = kDefaultZombiePeriod;
  server.init_period = kDefaultInitPeriod;
  get_options();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("TLMD_EVENT_LOG");
  std::string config = fuzz::scratch_path("config");
  mkdir(config.c_str(), 0700);
  setenv("TLMD_CONFIG_DIR", config.c_str(), 1);
  ini_path = platform::profile_path();
  log_path = fuzz::scratch_path("tlmd.log");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::write_bytes(ini_path, data, size);
  fuzz::fresh_log(log_path, 9);
  read_settings();
  std::string before = settings_text();

  if (!platform::profile_put(kServiceName, "Verbosity", "7")) {
    logging::log_init();
    return 0;
  }
  read_settings();
  if (server.verbosity != 7)
    fuzz::finding("Settings fault", "Verbosity reads " + std::to_string(server.verbosity) +
                                        " after it was written as 7");
  std::string after = settings_text();
  if (after != before)
    fuzz::finding("Settings fault", "writing Verbosity changed the other settings:\n  before: " +
                                        before + "\n  after:  " + after);
  logging::log_init();
  server_reset();
  return 0;
}
