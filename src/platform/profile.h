// Stand-in for the INI profile functions: one key of one section of the
// server's INI file, read and written, and a listing of what the file holds.
//
// The file lives in the directory named by TLMD_CONFIG_DIR (default
// /etc/tlmd), under the service name cut to 8 characters plus ".ini".
// Writes replace the file atomically and change only the line of the key
// they set: comments, blank lines, spacing, line ends and the other
// sections stay byte for byte.
#pragma once

#include <string>
#include <vector>

namespace tlmd::platform {

// The INI file's full path.
std::string profile_path();
// Where the message level set by VERBOSE is kept: the file the LevelFile
// setting names (an INI file with the server's section, read after the
// settings), else the INI file itself.
std::string level_path();
// The configuration directory (TLMD_CONFIG_DIR, default /etc/tlmd), with a
// final '/'.
std::string config_dir();
// name as the settings mean it: an absolute path as it is, a relative one
// in the configuration directory.
std::string config_file(const std::string& name);
// Reads key of section into out (at most out_size - 1 characters, always
// terminated); def when the file, the section or the key is missing.
// Returns the number of characters copied.
int profile_get(const char* section, const char* key, const char* def, char* out, int out_size);
// profile_get of the INI file at path.
int profile_get_at(const std::string& path, const char* section, const char* key, const char* def,
                   char* out, int out_size);
// Writes key = value into section: replaces the value on the key's line (the
// last one when the key appears more than once, as that is the one read),
// else adds "key=value" after the section's last setting, else appends the
// section. New lines take the file's line end (CRLF when it uses CRLF). The
// file is created when missing and replaced atomically (temporary file,
// fsync, rename; permissions kept). Returns false (errno set) when the file
// cannot be read or written.
bool profile_put(const char* section, const char* key, const char* value);
// profile_put into the INI file at path.
bool profile_put_at(const std::string& path, const char* section, const char* key,
                    const char* value);
// The text profile_put makes of the file text by setting key = value in
// section.
std::string profile_text_put(const std::string& text, const char* section, const char* key,
                             const char* value);

// Whether the INI file could be read.
enum class ProfileFile { kRead, kMissing, kNoDirectory, kUnreadable };
ProfileFile profile_file_state();

// One line of the INI file that names a section (key empty) or sets a key.
struct ProfileEntry {
  int line;  // 1 = the first line
  std::string section;
  std::string key;
  std::string value;
};
// The section and key lines of the file text, in file order; keys before
// the first section have the section "".
std::vector<ProfileEntry> profile_entries(const std::string& text);
// The INI file's text, "" when it cannot be read.
std::string profile_text();

}  // namespace tlmd::platform
