// The field encodings of the 512-byte packet and the table of request
// names: pure functions with no server state, shared by the server and the
// client library.
#include <cassert>
#include <cstring>
#include <iterator>

#include "net/packet.h"
#include "util/util.h"

namespace tlmd::net {

constexpr RequestName kRequestNames[] = {
    {kGetData, "GETDATA"},
    {kPutData, "PUTDATA"},
    {kBye, "BYE"},
    {kLog, "LOG"},
    {kDie, "DIE"},
    {kGetLicense, "GETLICENSE"},
    {kInit, "INIT"},
    {kLogWithDateUser, "LOG_WITH_DATE_USER"},
    {kPing, "PING"},
    {kGetVerbosity, "GET_VERBOSITY"},
    {kReturn, "RETURN"},
    {kUlist, "ULIST"},
    {kAlive, "ALIVE"},
    {kGetHoldBy, "GETHOLDBY"},
    {kZeroLog, "ZEROLOG"},
    {kGetLogFile, "GETLOGFILE"},
    {kBury, "BURY"},
    {kDump, "DUMP"},
    {kSetHold, "SETHOLD"},
    {kFeatureInfo, "FEATUREINFO"},
    {kGetHold, "GETHOLD"},
    {kLogWithDate, "LOG_WITH_DATE"},
    {kMessage, "MESSAGE"},
    {kPackInfo, "PACKINFO"},
    {kRelease, "WRMC_WRMD_RELEASE"},
    {kVerbose, "VERBOSE"},
    {kWhereRU, "WHERERU"},
    {kSetHoldBy, "SETHOLDBY"},
    {kSetZombie, "SETZOMBIE"},
    {kReread, "REREAD"},
    {kStats, "STATS"},
    {kReplica, "REPLICA"},
};
constexpr int kRequestNameCount = static_cast<int>(std::size(kRequestNames));

namespace {

// Keeps a binary(N) width inside 1..4; other widths are a caller's mistake.
int binary_width(int width) {
  // With NDEBUG the assert vanishes and the width is clamped instead: 0 becomes 1, 7 becomes 4.
  // This keeps the largest shift in le_put at 24, within a 32-bit value.
  assert(width >= 1 && width <= 4);
  if (width < 1) return 1;
  return width > 4 ? 4 : width;
}

}  // namespace

// Returns nullptr for a code not in the table, so test the result before printing it.
const char* request_name(char code) {
  for (const RequestName& entry : kRequestNames) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// Digits start at the left without leading zeros, and zero bytes fill the rest: 255 in width 4
// gives 'f', 'f', 0, 0. Digits that fill the field leave no terminator, which is why hex_get
// copies the field before parsing.
void hex_put(unsigned char* field, long value, int width) {
  if (width <= 0) return;
  // At most 8 digits ("%x"): the value is taken as 32 bits, negatives as
  // their two's complement.
  constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  char* end = digits + sizeof digits;
  char* p = end;
  uint32_t v = static_cast<uint32_t>(value);
  // The body runs at least once, so 0 yields the digit 0 and not an empty field.
  do {
    *--p = kHex[v & 0xf];
    v >>= 4;
  } while (v != 0);
  size_t len = static_cast<size_t>(end - p);
  size_t keep = len < static_cast<size_t>(width) ? len : static_cast<size_t>(width);
  std::memset(field, 0, static_cast<size_t>(width));
  std::memcpy(field, p, keep);
}

int32_t hex_get(const unsigned char* field, int width) {
  char text[kPacketSize + 1];
  // The cap keeps the copy and its terminator inside text.
  text_get(text, field, width < kPacketSize ? width : kPacketSize);
  return util::hex_value(text);
}

// Lowest byte first whatever the host's byte order: 0x1234 in width 2 gives 0x34, 0x12. Bits above
// the width are dropped.
void le_put(unsigned char* field, uint32_t value, int width) {
  width = binary_width(width);
  for (int i = 0; i < width; ++i) field[i] = static_cast<unsigned char>(value >> (8 * i));
}

void le_put64(unsigned char* field, uint64_t value) {
  for (int i = 0; i < 8; ++i) field[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t le_get64(const unsigned char* field) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | field[i];
  return value;
}

uint32_t le_get(const unsigned char* field, int width) {
  width = binary_width(width);
  uint32_t value = 0;
  // Starting at the highest byte, 0x34, 0x12 becomes (0x12 << 8) | 0x34 = 0x1234.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | field[i];
  return value;
}

// A src of width or more characters needs width + 1 writable bytes: "abcd" in width 4 also zeroes
// dest[4], so a field starting there must be written afterwards.
void text_put(unsigned char* dest, const char* src, int width) {
  if (width <= 0) return;
  if (src == nullptr) src = "";
  field_put(dest, src, width);
  // A text that fills the field gets its terminator just past it.
  size_t w = static_cast<size_t>(width);
  if (strnlen(src, w) == w) dest[w] = 0;
}

// Stays within width, unlike text_put, so a full field has no terminator. The zero fill clears
// what a shorter text leaves over.
void field_put(unsigned char* field, const char* src, int width) {
  if (width <= 0) return;
  if (src == nullptr) src = "";
  size_t w = static_cast<size_t>(width);
  size_t len = strnlen(src, w);
  std::memcpy(field, src, len);
  std::memset(field + len, 0, w - len);
}

// out needs width + 1 bytes, since a field without a terminator is copied whole and then ended.
void text_get(char* out, const unsigned char* field, int width) {
  if (width <= 0) {
    out[0] = '\0';
    return;
  }
  size_t len = strnlen(reinterpret_cast<const char*>(field), static_cast<size_t>(width));
  std::memcpy(out, field, len);
  out[len] = '\0';
}

}  // namespace tlmd::net
