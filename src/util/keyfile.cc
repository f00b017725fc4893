#include "util/keyfile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tlmd::util {

Secret::Secret(const Secret& other) : len(other.len) { std::memcpy(b, other.b, sizeof b); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    std::memcpy(b, other.b, sizeof b);
    len = other.len;
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
  sodium_memzero(b, sizeof b);
  len = 0;
}

bool crypto_ready() {
  // sodium_init takes a lock on every call: it is run once, and the answer
  // kept, so that a session's secret or a PING's MAC costs no lock.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

namespace {

KeyRead fail(KeyRead kind, const std::string& text, std::string* why) {
  if (why != nullptr) *why = text;
  return kind;
}

}  // namespace

KeyRead read_key_file(const std::string& path, size_t len, bool secret, Secret* out,
                      std::string* why) {
  out->wipe();
  if (len == 0 || len > kSecretMax) return fail(KeyRead::kBadSize, path + ": bad key size", why);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int code = errno;
    if (code == ENOENT) return fail(KeyRead::kMissing, path + ": no such file", why);
    return fail(KeyRead::kUnreadable, path + ": " + std::strerror(code), why);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int code = errno;
    close(fd);
    return fail(KeyRead::kUnreadable, path + ": " + std::strerror(code), why);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return fail(KeyRead::kNotFile, path + ": not a regular file", why);
  }
  if (secret && (st.st_mode & 077) != 0) {
    close(fd);
    return fail(KeyRead::kBadMode,
                path + ": the group or others may read or write it (chmod 600 it)", why);
  }
  if (static_cast<size_t>(st.st_size) != len) {
    close(fd);
    return fail(KeyRead::kBadSize, path + ": not a key of " + std::to_string(len) + " bytes", why);
  }
  Secret key;
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, key.b + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = n < 0 ? errno : 0;
      close(fd);
      return fail(KeyRead::kUnreadable,
                  path + ": " + (code != 0 ? std::strerror(code) : "shorter than it was"), why);
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  key.len = len;
  *out = key;
  return KeyRead::kOk;
}

bool write_key_file(const std::string& path, const Secret& key, std::string* why) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int code = errno;
    if (why != nullptr)
      *why = path + ": " +
             (code == EEXIST ? "exists already; it is not replaced" : std::strerror(code));
    return false;
  }
  // The mode is set again in case the umask took bits the file needs.
  bool ok = fchmod(fd, 0600) == 0;
  size_t put = 0;
  while (ok && put < key.len) {
    ssize_t n = write(fd, key.b + put, key.len - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    put += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  int code = errno;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path.c_str());
    if (why != nullptr) *why = path + ": " + std::strerror(code);
  }
  return ok;
}

Secret random_key(size_t len) {
  Secret key;
  if (len > kSecretMax) return key;
  random_bytes(key.b, len);
  key.len = len;
  return key;
}

bool same_bytes(const unsigned char* a, const unsigned char* b, size_t len) {
  return sodium_memcmp(a, b, len) == 0;
}

void random_bytes(unsigned char* out, size_t len) {
  // randombytes_buf works (from the kernel's generator) even when
  // sodium_init could not be run.
  crypto_ready();
  randombytes_buf(out, len);
}

}  // namespace tlmd::util
