#include "platform/profile.h"

#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/server.h"

namespace tlmd::platform {

namespace {

constexpr const char kDefaultConfigDir[] = "/etc/tlmd";

// Loads the INI file into ini. A missing file is an empty profile; false only
// when the file exists but cannot be read.
bool load_profile(CSimpleIniA& ini) {
  SI_Error rc = ini.LoadFile(profile_path().c_str());
  if (rc == SI_OK) return true;
  return rc == SI_FILE && errno == ENOENT;
}

// Writes data to a temporary file beside path, flushes it to disk and renames
// it over path, so that readers see either the old or the new file whole.
bool replace_file(const std::string& path, const std::string& data) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (ok && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The new file keeps the old one's permissions.
  struct stat st {};
  mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (ok) ok = fchmod(fd, mode) == 0 && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

std::string profile_path() {
  const char* dir = std::getenv("TLMD_CONFIG_DIR");
  if (dir == nullptr || *dir == '\0') dir = kDefaultConfigDir;
  // The file is named after the service, cut to 8 characters.
  std::string name(kServiceName, std::min<size_t>(8, std::strlen(kServiceName)));
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path + name + ".ini";
}

int profile_get(const char* section, const char* key, const char* def, char* out, int out_size) {
  if (out_size <= 0) return 0;
  CSimpleIniA ini;
  const char* value = def;
  if (load_profile(ini)) value = ini.GetValue(section, key, def);
  if (value == nullptr) value = "";
  size_t n = std::min(std::strlen(value), static_cast<size_t>(out_size - 1));
  std::memcpy(out, value, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

bool profile_put(const char* section, const char* key, const char* value) {
  CSimpleIniA ini;
  if (!load_profile(ini)) return false;
  if (ini.SetValue(section, key, value) < 0) {
    errno = ENOMEM;
    return false;
  }
  std::string data;
  if (ini.Save(data) < 0) {
    errno = ENOMEM;
    return false;
  }
  return replace_file(profile_path(), data);
}

}  // namespace tlmd::platform
