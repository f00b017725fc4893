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

}  // namespace tlmd::policy
