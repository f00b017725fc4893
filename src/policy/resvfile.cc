#include "policy/resvfile.h"

#include <sys/stat.h>

#include <cstdio>

#include "log/log.h"
#include "tlmd/server.h"

namespace tlmd::policy {

ResvFile_t resv_file;

void loadResvFile(const char* path, ResvFile_t& rf) {
  if (server.verbosity >= 8) logging::log_event(0, nullptr, 1, "Loading reserve file %s", path);
  struct stat st {};
  FILE* f = stat(path, &st) == 0 ? std::fopen(path, "r") : nullptr;
  if (f == nullptr) {
    rf.status = kResvNoFile;
    if (server.verbosity >= 1)
      logging::log_event(0, nullptr, 1, "Can't open reserve file \"%s\": %s", path,
                         logging::error_text());
    return;
  }
  rf.mtime = st.st_mtime;
  std::fclose(f);
  rf.status = kResvLoaded;
  if (server.verbosity >= 3) logging::log_event(0, nullptr, 1, "Loaded resource %s", path);
}

void checkResvFile(time_t now, bool limited) {
  if (server.resource_file.empty()) return;
  constexpr time_t kCheckEvery = 10;
  if (limited && resv_file.last_resv_check + kCheckEvery >= now) return;
  const char* path = server.resource_file.c_str();
  struct stat st {};
  if (stat(path, &st) == 0 && st.st_mtime != resv_file.mtime) loadResvFile(path, resv_file);
  if (limited) resv_file.last_resv_check = now;
}

}  // namespace tlmd::policy
