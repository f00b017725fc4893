#include "policy/resvfile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "tlmd/server.h"

namespace tlmd::policy {

ResvFile_t resv_file;

namespace {

// Longest member item compared; the rest of a longer item is skipped.
constexpr size_t kMemberItemMax = 78;

// Members are cut at blanks: every byte whose signed value is 32 or less,
// which takes in the control characters and every byte from 0x80 up.
bool is_member_blank(char c) { return static_cast<signed char>(c) <= 32; }

bool ends_item(char c) { return c == '\0' || c == ',' || c == ':' || is_member_blank(c); }

}  // namespace

bool matchResvMembers(const char* user, const char* host, const net::Addr_t& addr,
                      const Resv_t& entry) {
  (void)addr;  // address members come with the address patterns
  const char* p = entry.members != nullptr ? entry.members : "";
  if (*p == '\0') return true;
  char item[kMemberItemMax + 1];
  while (*p != '\0' && *p != ':') {
    if (*p == ',' || is_member_blank(*p)) {
      ++p;
      continue;
    }
    size_t len = 0;
    for (; !ends_item(*p); ++p) {
      if (len < kMemberItemMax) item[len++] = *p;
    }
    item[len] = '\0';
    if (item[0] == '@') {
      if (std::strcmp(item + 1, host) == 0) return true;
    } else if (std::strcmp(item, user) == 0) {
      return true;
    }
  }
  return false;
}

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
