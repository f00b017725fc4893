// Stand-in for the INI profile functions: one key of one section of the
// server's INI file, read and written.
//
// The file lives in the directory named by TLMD_CONFIG_DIR (default
// /etc/tlmd), under the service name cut to 8 characters plus ".ini".
// Writes replace the file atomically and keep its other lines.
#pragma once

#include <string>

namespace tlmd::platform {

// The INI file's full path.
std::string profile_path();
// Reads key of section into out (at most out_size - 1 characters, always
// terminated); def when the file, the section or the key is missing.
// Returns the number of characters copied.
int profile_get(const char* section, const char* key, const char* def, char* out, int out_size);
// Writes key = value into section, creating the file or the section when
// needed. The file is replaced atomically (temporary file and rename).
// Returns false (errno set) when the file cannot be written.
bool profile_put(const char* section, const char* key, const char* value);

}  // namespace tlmd::platform
