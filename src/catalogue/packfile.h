// The pack file: the text file, named by the PackFile setting, that lists
// the packs this server grants, one line each:
//
//   PACK <feature> <number>[.<subnumber>] <id> <count> [softlimit=<n>]
//        [alias=<name>] [vendordata=<text>] [servers=<host>[,<host>...]]
//
// Blank lines and lines starting with '#' are ignored; fields are separated
// by blanks and tabs. A bad line is logged with its file and line number and
// skipped; the other packs are still loaded.
#pragma once

namespace tlmd::catalogue {

// Adds every valid pack of the file at path to the catalogue. False when
// the file cannot be opened (logged "Can't open pack file").
bool read_pack_file(const char* path);

}  // namespace tlmd::catalogue
