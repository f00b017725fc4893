// The pack file: the text file, named by the PackFile setting, that lists
// the packs this server grants, one line each:
//
//   PACK <feature> <number>[.<subnumber>] <id> <count> [softlimit=<n>]
//        [alias=<name>] [vendordata=<text>] [servers=<host>[,<host>...]]
//
// Blank lines and lines starting with '#' are ignored; fields are separated
// by blanks and tabs. A bad line is logged with its file and line number and
// skipped; the other packs are still loaded.
//
// With the PackKey setting (a public key file; relative = in the
// configuration directory) every read first checks the file's signature
// line (catalogue/packsig.h) and takes nothing of a file that does not
// verify, or when the key cannot be read. Without it a signature line is a
// comment like any other. The file is read whole before it is checked and
// parsed, so the bytes checked are the bytes taken.
#pragma once

#include <string>
#include <vector>

namespace tlmd::catalogue {

// One problem of a pack file: its line (0 = the file as a whole) and text.
struct PackFileProblem {
  int line;
  std::string text;
};

// What reading the file at path finds, without changing the catalogue: the
// packs it would add (a second line for a (feature, id) already read is a
// problem) and every problem, in line order. opened is false when start-up
// could not use the file: it cannot be opened or read, or PackKey is set and
// its signature does not verify (a problem of line 0 says why).
struct PackFileCheck {
  bool opened = false;
  int packs = 0;
  std::vector<PackFileProblem> problems;
  // Every server name the packs' servers= lists give, once each.
  std::vector<std::string> servers;
};
PackFileCheck check_pack_file(const char* path);

// Adds every valid pack of the file at path to the catalogue and logs the
// file's name and "N packs loaded, M lines rejected". False when the file
// cannot be opened or read (logged "Can't open pack file"), or when PackKey
// is set and it does not verify (logged "Pack file ... refused: " and why;
// nothing is added). *why (when not null) says in one line why it failed,
// "" when it did not.
bool read_pack_file(const char* path, std::string* why = nullptr);

// load_packs (catalogue.h), with *why (when not null) saying in one line why
// the file was not taken: it cannot be read, or it does not verify.
bool load_packs(std::string* why);

// What a reread of the pack file changed, or why it changed nothing.
struct RereadResult {
  bool ok = false;  // the file read whole and without a bad line
  int added = 0;
  int changed = 0;
  int removed = 0;  // gone from the file: they grant nothing new
  int unchanged = 0;
  std::string text;  // one line: what changed, or why nothing did
};

// Reads the pack file again and brings the catalogue in line with it. A
// pack of a (feature, id) the catalogue lacks is added; one whose count or
// other attributes differ takes the new ones (tokens in use above a lowered
// count stay with their holders); one the file no longer lists is retired:
// it grants nothing new and leaves the catalogue when its last token comes
// back (sweep_retired_packs). A file that cannot be read, holds a bad line
// or (with PackKey) does not verify changes nothing. The caller re-elects masters and shares out
// the reservations afterwards.
RereadResult reread_pack_file(const char* path);

}  // namespace tlmd::catalogue
