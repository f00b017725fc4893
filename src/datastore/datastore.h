// The data store: small texts that registered clients keep on the server's
// disk under names of their own (PUTDATA writes, replaces or deletes one,
// GETDATA reads one back). Names are shared: any client, from any host,
// reads and replaces what was stored under a name.
//
// A data file is "!<Tamo-License-Manager-Data>", "HDR: -" and the client's
// text byte for byte; a file written in raw mode has no header and cannot
// be read back. PUTDATA writes into the first data directory and GETDATA
// tries each in order. A data name is a plain file name: one with '/', '\'
// or ':', or one whose file path would end in "." or "..", is refused
// without touching the disk.
//
// The files are the data; the server keeps an index of the first directory
// in memory so that the store stays within bounds: per file its size (header
// lines included) and the client that wrote it last, a client being a user
// name at a sending address (the session's address, not the host name it
// claims). A PUTDATA that would take its client past DataFilesPerClient or
// DataBytesPerClient, or the store past DataFilesTotal or DataBytesTotal, is
// answered 'w' without touching the disk; 0 means no limit. Only what grows
// is checked, so a client over a limit lowered since can still shrink or
// delete its files. The index is built from the directory when the data
// directories are set; files found there have no owner and count only
// against the overall limits, until a client replaces them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/request.h"
#include "util/identity.h"

namespace tlmd::datastore {

// The directory used when no data directory is configured: relative to the
// server's working directory, used literally.
inline constexpr const char kDefaultDataDir[] = "$ORV/keys";

// A client of the data store: the session's user name and the sending
// host's IPv4 address (host order). The name is zero-padded, so that two
// owners compare and hash by all their bytes.
struct DataOwner {
  char user[util::kUserWidth + 1]{};
  uint32_t addr = 0;
  bool operator==(const DataOwner&) const = default;
};
struct DataOwnerHash {
  size_t operator()(const DataOwner& o) const noexcept;
};
// The owner of request r.
DataOwner owner_of(const net::Request& r);

struct DataUsage {
  long files = 0;
  long bytes = 0;
};

struct DataFile {
  long bytes = 0;      // the file's length
  bool owned = false;  // false: found on disk, no owner
  DataOwner owner;     // who wrote it last, when owned
};

// Looks a file up by a string_view of its name, with no copy.
struct FileNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

struct DataStore {
  std::vector<std::string> dirs;  // configured directories, in order; empty = default
  // The regular files of the first directory, by file name ("prefs.dat").
  std::unordered_map<std::string, DataFile, FileNameHash, std::equal_to<>> files;
  // What each owner of a file in files owns; an owner with none has no entry.
  std::unordered_map<DataOwner, DataUsage, DataOwnerHash> owners;
  DataUsage total;  // every file in files, owned or not
};

extern DataStore data_store;

// Takes the DataDirs setting: absolute paths separated by ':'. Empty items
// are skipped; a relative one is ignored with "%s: data directory must be
// absolute" (verbosity >= 1). Then builds the index afresh from the regular
// files of the first directory (the temporary files ".<file>.XXXXXX" of
// unfinished writes left out), each without owner.
void set_data_dirs(const char* setting);
// Forgets the configured directories and the index.
void reset_data_store();

// True when name may not be used as a data name.
bool name_refused(const char* name);
// The file path for directory dir and data name name: joined with '/',
// "$ORV/keys/" put in front of a relative result (unless dir is that
// directory), and ".dat" appended when the last component has no extension.
std::string data_path(const std::string& dir, const char* name);

// PUTDATA of r.data under the name r.feature, as r.data_flags say; answers
// 'K' or 'w'. A write over a data limit is answered 'w' before the disk is
// touched, and noted as a refusal of r.sender (limits/limits.h). A
// replacement moves the file to the writer: only the writer's limits are
// checked, and the previous owner's usage is released. A delete releases the
// file from its owner and is never refused by a limit. The index changes only
// with the disk: a write or delete that fails leaves it as it was (a delete of
// a file already gone from the disk drops it from the index too).
// A write replaces the file in one step (a temporary file beside it, synced,
// then renamed over it), so a failed one leaves the old file as it was; a new
// file gets mode 0600.
void putdata_request(const net::Request& r);
// GETDATA of the name r.feature: answers 'K' with at most 300 bytes of the
// data at 190, or 'r'.
void getdata_request(const net::Request& r);

}  // namespace tlmd::datastore
