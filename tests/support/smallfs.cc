#include "support/smallfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace tlmd::testing {

SmallFs::SmallFs(std::string d, size_t bytes) : dir(std::move(d)) {
  if (geteuid() != 0) {
    error = "not root";
    return;
  }
  std::string options = "size=" + std::to_string(bytes);
  mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted) error = std::strerror(errno);
}

SmallFs::~SmallFs() {
  if (mounted) {
    umount2(dir.c_str(), MNT_DETACH);
  } else {
    chmod(dir.c_str(), 0700);
  }
}

bool SmallFs::fill() {
  if (!mounted) return false;
  int fd = open((dir + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char block[4096] = {};
  // Whole pages first, then single bytes into the last one.
  for (size_t chunk : {sizeof block, size_t{1}}) {
    while (write(fd, block, chunk) == static_cast<ssize_t>(chunk)) {
    }
  }
  bool full = errno == ENOSPC;
  close(fd);
  return full;
}

void SmallFs::unfill() { unlink((dir + "/.filler").c_str()); }

bool SmallFs::read_only(bool on) {
  if (geteuid() != 0) return chmod(dir.c_str(), on ? 0500 : 0700) == 0;
  // A read-only bind mount of the directory on itself: files already open
  // for writing (a server's standard error) stay as they are, which a
  // read-only remount of the whole file system would refuse.
  if (!on) return umount2(dir.c_str(), 0) == 0;
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0)
    return true;
  umount2(dir.c_str(), 0);
  return false;
}

}  // namespace tlmd::testing
