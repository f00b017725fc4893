// The site reservation file: its record, its loader and the reload check.
//
// For now the loader only checks that the file can be examined and opened
// and records its modification time; reading its entries comes with the
// site-policy work.
#pragma once

#include <ctime>

namespace tlmd::policy {

enum ResvStatus : int { kResvNever = 0, kResvBegun = 2, kResvNoFile = 3, kResvLoaded = 4 };

struct ResvFile_t {
  time_t mtime = 0;
  int status = kResvNever;
};

extern ResvFile_t resv_file;

// Loads the file at path into rf; the outcome is left in rf.status.
void loadResvFile(const char* path, ResvFile_t& rf);

}  // namespace tlmd::policy
