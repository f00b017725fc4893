// The data store: small texts that registered clients keep on the server's
// disk under names of their own (PUTDATA writes, replaces or deletes one,
// GETDATA reads one back).
//
// A data file is "!<Tamo-License-Manager-Data>", "HDR: -" and the client's
// text byte for byte; a file written in raw mode has no header and cannot
// be read back. The server keeps nothing in memory: the files are the whole
// state. PUTDATA writes into the first data directory and GETDATA tries
// each in order. A data name is a plain file name: one with '/', '\' or ':',
// or one whose file path would end in "." or "..", is refused without
// touching the disk.
#pragma once

#include <string>
#include <vector>

#include "net/request.h"

namespace tlmd::datastore {

// The directory used when no data directory is configured: relative to the
// server's working directory, used literally.
inline constexpr const char kDefaultDataDir[] = "$ORV/keys";

struct DataStore {
  std::vector<std::string> dirs;  // configured directories, in order; empty = default
};

extern DataStore data_store;

// Takes the DataDirs setting: absolute paths separated by ':'. Empty items
// are skipped; a relative one is ignored with "%s: data directory must be
// absolute" (verbosity >= 1).
void set_data_dirs(const char* setting);
// Forgets the configured directories.
void reset_data_store();

// True when name may not be used as a data name.
bool name_refused(const char* name);
// The file path for directory dir and data name name: joined with '/',
// "$ORV/keys/" put in front of a relative result (unless dir is that
// directory), and ".dat" appended when the last component has no extension.
std::string data_path(const std::string& dir, const char* name);

// PUTDATA of r.data under the name r.feature, as r.data_flags say; answers
// 'K' or 'w'.
// A write replaces the file in one step (a temporary file beside it, synced,
// then renamed over it), so a failed one leaves the old file as it was; a new
// file gets mode 0600.
void putdata_request(const net::Request& r);
// GETDATA of the name r.feature: answers 'K' with at most 300 bytes of the
// data at 190, or 'r'.
void getdata_request(const net::Request& r);

}  // namespace tlmd::datastore
