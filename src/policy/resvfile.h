// The site reservation file: its record, its loader and the reload check.
//
// For now the loader only checks that the file can be examined and opened
// and records its modification time; reading its entries comes with the
// site-policy work. The reload check already follows the file's
// modification time.
#pragma once

#include <ctime>

namespace tlmd::policy {

enum ResvStatus : int { kResvNever = 0, kResvBegun = 2, kResvNoFile = 3, kResvLoaded = 4 };

struct ResvFile_t {
  time_t mtime = 0;  // modification time of the file last loaded
  int status = kResvNever;
  time_t last_resv_check = 0;  // time of the last limited reload check
};

extern ResvFile_t resv_file;

// Loads the file at path into rf; the outcome is left in rf.status.
void loadResvFile(const char* path, ResvFile_t& rf);
// Reloads resource_file when its modification time has changed. With limited
// set it looks at the file at most once every 10 seconds.
void checkResvFile(time_t now, bool limited);

}  // namespace tlmd::policy
