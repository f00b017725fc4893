/*
 * Checks, strips and writes the signature line of a pack file, working on bytes in memory.
 * Checking and stripping split the text with the same helper and share one test for a signature
 * line, so they agree on which lines count. To sign, the text from unsigned_pack_text goes to
 * pack_signature_line, and the returned line is appended to that same text unchanged.
 */
#include "catalogue/packsig.h"

#include <sodium.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tlmd::catalogue {

namespace {

static_assert(kSignatureDigits == 2 * crypto_sign_BYTES);
static_assert(util::kSignPublicBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(util::kSignSecretBytes == crypto_sign_SECRETKEYBYTES);

// One line of a file: [start, end) without its "\n"; next is where the
// following line starts (the size of the file after the last one).
struct LineSpan {
  size_t start, end, next;
};

// The line that starts at from (< bytes.size()).
LineSpan line_at(std::string_view bytes, size_t from) {
  // For "ab\ncd", from 0 gives {0, 2, 3} and from 3 gives {3, 5, 5}. next is always greater than
  // from, which is what ends the callers' loops.
  size_t nl = bytes.find('\n', from);
  if (nl == std::string_view::npos) return {from, bytes.size(), bytes.size()};
  return {from, nl, nl + 1};
}

// Tests the short mark, not the full prefix, so a line naming another algorithm still counts and
// is later reported as malformed.
bool is_signature_line(std::string_view bytes, const LineSpan& line) {
  return bytes.substr(line.start, line.end - line.start).starts_with(kSignatureMark);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The signature bytes of a signature line of the exact form; false when it
// is not of that form.
bool read_signature(std::string_view line, unsigned char sig[crypto_sign_BYTES]) {
  if (!line.starts_with(kSignaturePrefix)) return false;
  std::string_view hex = line.substr(kSignaturePrefix.size());
  // A "\r" before the line end stays in the line and makes 129 characters, so a CRLF signature
  // line fails here.
  if (hex.size() != kSignatureDigits) return false;
  // sodium_hex2bin also takes upper-case digits; this loop keeps to one spelling.
  for (char c : hex)
    if (!is_lower_hex(c)) return false;
  size_t got = 0;
  return sodium_hex2bin(sig, crypto_sign_BYTES, hex.data(), hex.size(), nullptr, &got, nullptr) ==
             0 &&
         got == crypto_sign_BYTES;
}

SignatureCheck fail(PackSignature state, std::string text) {
  return SignatureCheck{state, std::move(text)};
}

}  // namespace

SignatureCheck verify_pack_signature(std::string_view bytes, const util::Secret& public_key) {
  int count = 0;
  LineSpan last{};
  for (size_t at = 0; at < bytes.size();) {
    LineSpan line = line_at(bytes, at);
    if (is_signature_line(bytes, line)) {
      ++count;
      last = line;
    }
    at = line.next;
  }
  if (count == 0) return fail(PackSignature::kMissing, "no signature line");
  if (count > 1)
    return fail(PackSignature::kRepeated,
                std::to_string(count) + " signature lines, where one is the last line");
  // last.next equals the size with or without a final "\n"; even one blank line more fails.
  if (last.next != bytes.size())
    return fail(PackSignature::kTrailing, "bytes after the signature line");
  unsigned char sig[crypto_sign_BYTES];
  if (!read_signature(bytes.substr(last.start, last.end - last.start), sig))
    return fail(PackSignature::kMalformed,
                "the signature line is not \"# signature ed25519 <128 lower-case hex digits>\"");
  // The length is tested before the key bytes are used. The signed part is the first last.start
  // bytes, including the "\n" before the signature line.
  if (!util::crypto_ready() || public_key.len != crypto_sign_PUBLICKEYBYTES ||
      crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  last.start, public_key.b) != 0)
    return fail(PackSignature::kBad, "the signature does not match the file and the key");
  return SignatureCheck{PackSignature::kValid, ""};
}

std::string unsigned_pack_text(std::string_view bytes, int* removed) {
  std::string body;
  body.reserve(bytes.size() + 1);
  int taken = 0;
  for (size_t at = 0; at < bytes.size();) {
    LineSpan line = line_at(bytes, at);
    if (is_signature_line(bytes, line)) {
      ++taken;
    } else {
      body.append(bytes.substr(line.start, line.end - line.start));
      // Turns "a\nb" into "a\nb\n", so an appended signature line starts a line of its own.
      body += '\n';
    }
    at = line.next;
  }
  if (removed != nullptr) *removed = taken;
  return body;
}

std::string pack_signature_line(std::string_view body, const util::Secret& secret_key) {
  if (!util::crypto_ready() || secret_key.len != crypto_sign_SECRETKEYBYTES) return "";
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()),
                       body.size(), secret_key.b);
  // One more than the digits, for the zero sodium_bin2hex writes.
  char hex[kSignatureDigits + 1];
  sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
  return std::string(kSignaturePrefix) + hex + "\n";
}

bool make_pack_keys(util::Secret* secret_key, util::Secret* public_key) {
  secret_key->wipe();
  public_key->wipe();
  if (!util::crypto_ready()) return false;
  crypto_sign_keypair(public_key->b, secret_key->b);
  // crypto_sign_keypair fills only the bytes; signing and verifying refuse a key whose len is not
  // set.
  secret_key->len = crypto_sign_SECRETKEYBYTES;
  public_key->len = crypto_sign_PUBLICKEYBYTES;
  return true;
}

}  // namespace tlmd::catalogue
