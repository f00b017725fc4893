// A directory on a small file system of its own, for tests of failed writes.
//
// As root, a tmpfs of the given size is mounted on the directory: fill()
// takes its free space, and read_only() lays a read-only bind mount over it.
// Without root, which no permission stops, there is no mount: fill() fails
// and read_only() takes away the directory's write permission instead.
#pragma once

#include <cstddef>
#include <string>

namespace tlmd::testing {

struct SmallFs {
  SmallFs(std::string dir, size_t bytes);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;
  // Writes a filler file until the file system is full; false without a
  // mount. The last page of a file already there may still take a few bytes.
  bool fill();
  // Gives the filler's space back.
  void unfill();
  // Makes the directory unwritable (on) or writable again.
  bool read_only(bool on);

  std::string dir;
  bool mounted = false;
  std::string error;  // why the mount failed
};

}  // namespace tlmd::testing
