// Secret and public keys kept in files: the administration key, the group
// key and the pack-signing keys.
//
// A key is a few raw bytes in a file of exactly that size. A secret key's
// file must be a regular file that only its owner can read or write (mode
// 0600 or stricter); reading checks that before it reads a byte. Keys are
// held in Secret records, which wipe themselves when dropped, and are never
// logged, shown or put into a reply. Nothing here knows what a key is for.
#pragma once

#include <cstddef>
#include <string>

namespace tlmd::util {

// Bytes of the administration and group keys (crypto_auth's key).
inline constexpr size_t kAuthKeyBytes = 32;
// Bytes of a pack-signing key pair (crypto_sign's Ed25519 keys).
inline constexpr size_t kSignSecretBytes = 64;
inline constexpr size_t kSignPublicBytes = 32;
inline constexpr size_t kSecretMax = 64;

// Key bytes with a lifetime: wiped when dropped or replaced.
struct Secret {
  unsigned char b[kSecretMax] = {};
  size_t len = 0;  // 0 = no key
  Secret() = default;
  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  ~Secret();
  bool set() const { return len != 0; }
  void wipe();
};

// Makes libsodium ready; false when it cannot be (no randomness source).
// Every function here calls it; callers of libsodium elsewhere call it too.
bool crypto_ready();

enum class KeyRead {
  kOk,
  kMissing,     // no such file
  kUnreadable,  // cannot be opened or read (why says so)
  kBadMode,     // a secret key that its group or others may read or write
  kBadSize,     // not exactly the expected number of bytes
  kNotFile,     // a directory, a device, ...
};

// Reads a key of exactly len bytes from path into *out. With secret true,
// the file's mode must give nothing to the group and others. On failure
// *out is empty and *why (when not null) says what is wrong, in words that
// name the file but never its bytes.
KeyRead read_key_file(const std::string& path, size_t len, bool secret, Secret* out,
                      std::string* why);
// Creates path with mode 0600 holding the bytes of key; never replaces an
// existing file. False with *why when it could not.
bool write_key_file(const std::string& path, const Secret& key, std::string* why);
// A new random key of len bytes.
Secret random_key(size_t len);
// Constant-time comparison of two byte strings of length len.
bool same_bytes(const unsigned char* a, const unsigned char* b, size_t len);
// Fills len bytes at out with random bytes.
void random_bytes(unsigned char* out, size_t len);

}  // namespace tlmd::util
