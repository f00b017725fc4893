// Signed pack files: an Ed25519 signature (crypto_sign_detached) kept as
// the file's last line,
//
//   # signature ed25519 <128 lower-case hexadecimal digits>
//
// over every byte of the file before that line. The line is a comment, so a
// reader that does not check signatures skips it. Any line beginning with
// "# signature " counts as a signature line: the file verifies only when
// exactly one is there, it is the last line, it ends the file (a "\n" after
// it at most) and the signature checks with the public key.
//
// The server (catalogue/packfile.cc) and the tool's `tlm pack` commands
// both use this; it depends on libsodium and the key record only, knows no
// settings and logs nothing. Reading and writing the files is the callers'.
#pragma once

#include <string>
#include <string_view>

#include "util/keyfile.h"

namespace tlmd::catalogue {

// What begins every signature line, and the signature line's full prefix.
inline constexpr std::string_view kSignatureMark = "# signature ";
inline constexpr std::string_view kSignaturePrefix = "# signature ed25519 ";
// Hexadecimal digits of the signature (crypto_sign_BYTES, 64 bytes).
inline constexpr size_t kSignatureDigits = 128;

enum class PackSignature {
  kValid,
  kMissing,    // no signature line at all
  kMalformed,  // the last line is a signature line not of the form above
  kTrailing,   // bytes after the signature line
  kRepeated,   // more than one signature line
  kBad,        // the signature does not check with the key
};

struct SignatureCheck {
  PackSignature state = PackSignature::kMissing;
  std::string text;  // what is wrong, in words; empty when valid
};

// Checks the signature line of the file's bytes with public_key (32 bytes).
SignatureCheck verify_pack_signature(std::string_view bytes, const util::Secret& public_key);

// The file's bytes with every signature line taken out and a line end added
// after a last line that has none; *removed (when not null) is how many
// signature lines were taken out.
std::string unsigned_pack_text(std::string_view bytes, int* removed);

// The signature line (with its "\n") that signs body with secret_key (64
// bytes); body + the line is the signed file. Empty when secret_key is not
// a key of that size.
std::string pack_signature_line(std::string_view body, const util::Secret& secret_key);

// A new signing key pair: *secret_key of 64 bytes, *public_key of 32.
// False when libsodium cannot be made ready.
bool make_pack_keys(util::Secret* secret_key, util::Secret* public_key);

}  // namespace tlmd::catalogue
