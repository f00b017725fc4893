#include "util/util.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/identity.h"
#include "util/mem.h"

namespace tlmd::util {

namespace {

constexpr char kBaseSeparators[] = ":/\\]";
constexpr size_t kExtensionMax = 3;

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// 24 characters, the newline and the terminator.
constexpr size_t kCalendarSize = 26;
constexpr char kUnknownCalendar[kCalendarSize] = "??? ??? ?? ??:??:?? ????\n";

// True when n names a bit inside an array of size bytes.
bool bit_in_range(long n, long size) { return n >= 0 && n / 8 < size; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The value of c as a hexadecimal digit, or -1 when it is none.
int hex_digit(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int bit_test(const unsigned char* bytes, long n, long size) {
  if (!bit_in_range(n, size)) return -1;
  return (bytes[n / 8] >> (n % 8)) & 1;
}

int bit_set(unsigned char* bytes, long n, long size) {
  if (!bit_in_range(n, size)) return -1;
  bytes[n / 8] = static_cast<unsigned char>(bytes[n / 8] | (1u << (n % 8)));
  return 0;
}

int bit_clear(unsigned char* bytes, long n, long size) {
  if (!bit_in_range(n, size)) return -1;
  bytes[n / 8] = static_cast<unsigned char>(bytes[n / 8] & ~(1u << (n % 8)));
  return 0;
}

void* grow_array(void* old, size_t elem_size, size_t old_count, size_t new_count) {
  // An overflowing size is a shortage like any other; checking it here keeps
  // the allocator from ever seeing it.
  if (elem_size != 0 && new_count > SIZE_MAX / elem_size) return nullptr;
  size_t bytes = elem_size * new_count;
  // Never ask for 0 bytes, so that nullptr always means "memory is short".
  void* block = mem_calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) return nullptr;
  if (old != nullptr) {
    if (old_count != 0) std::memcpy(block, old, old_count * elem_size);
    mem_free(old);
  }
  return block;
}

char* wrm_mkstr(const char* text) {
  if (text == nullptr) text = "";
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(mem_malloc(size));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, size);
  return copy;
}

void copy_cut(char* out, const char* text, size_t width) {
  if (text == nullptr) text = "";
  size_t len = strnlen(text, width);
  std::memcpy(out, text, len);
  out[len] = '\0';
}

void set_identity(Identity& id, const char* user, const char* host, const char* display) {
  copy_cut(id.user, user, kUserWidth);
  copy_cut(id.host, host, kHostWidth);
  copy_cut(id.display, display, kDisplayWidth);
}

const char* base_name(const char* path) {
  const char* end = path + std::strlen(path);
  for (const char* p = end; p != path; --p) {
    if (std::strchr(kBaseSeparators, p[-1]) != nullptr) return p;
  }
  return path;
}

bool has_extension(const char* path, const char* ext) {
  const char* dot = std::strrchr(base_name(path), '.');
  if (dot == nullptr) return false;
  char found[kExtensionMax + 1] = {};
  std::strncpy(found, dot + 1, kExtensionMax);
  to_lower(found);
  if (ext == nullptr) return found[0] != '\0';
  return std::strcmp(found, ext) == 0;
}

char* to_upper(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  return text;
}

char* to_lower(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return text;
}

bool all_digits(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (is_digit(*p)) ++p;
  return *p == '\0';
}

char* dec_text(char* dest, unsigned long value, int width, char pad) {
  // Digits are produced from the right into the end of a scratch buffer.
  char digits[24];
  char* start = digits + sizeof digits;
  *--start = '\0';
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  long count = digits + sizeof digits - 1 - start;
  char* out = dest;
  if (pad != '\0') {
    for (long i = count; i < width; ++i) *out++ = pad;
  }
  std::memcpy(out, start, static_cast<size_t>(count) + 1);
  return dest;
}

int32_t hex_value(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  bool negative = *p == '-';
  if (negative) ++p;
  // Unsigned arithmetic so that digits beyond 32 bits wrap instead of
  // overflowing.
  uint32_t value = 0;
  for (int digit = hex_digit(*p); digit >= 0; digit = hex_digit(*++p)) {
    value = value * 16u + static_cast<uint32_t>(digit);
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

namespace {

// Writes the calendar text of broken-down time parts (nullptr when the
// system could not break the time down) into buf.
char* format_calendar(const struct tm* parts, char* buf) {
  if (parts != nullptr) {
    // The names come from tables rather than the locale, so the text is the
    // same on every machine.
    int written =
        std::snprintf(buf, kCalendarSize, "%.3s %.3s%3d %.2d:%.2d:%.2d %ld\n",
                      kWeekdays[parts->tm_wday], kMonths[parts->tm_mon], parts->tm_mday,
                      parts->tm_hour, parts->tm_min, parts->tm_sec, 1900L + parts->tm_year);
    if (written == static_cast<int>(kCalendarSize) - 1) return buf;
  }
  // A time the system cannot break down, or whose year is not four digits,
  // still gets the fixed 24-character form.
  std::memcpy(buf, kUnknownCalendar, kCalendarSize);
  return buf;
}

}  // namespace

char* calendar_text(time_t t, char* buf) {
  struct tm parts {};
  return format_calendar(localtime_r(&t, &parts), buf);
}

char* calendar_text_utc(time_t t, char* buf) {
  struct tm parts {};
  return format_calendar(gmtime_r(&t, &parts), buf);
}

bool file_exists(const char* path) {
  struct stat info {};
  // lstat: a link that points nowhere is still an entry of that name.
  return path != nullptr && ::lstat(path, &info) == 0;
}

long dec_value(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // The magnitude is gathered unsigned and held at the limit of its sign, so
  // a long run of digits saturates instead of overflowing.
  const unsigned long limit =
      negative ? static_cast<unsigned long>(LONG_MAX) + 1ul : static_cast<unsigned long>(LONG_MAX);
  unsigned long magnitude = 0;
  for (; is_digit(*p); ++p) {
    unsigned long digit = *p - '0';
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (!negative) return static_cast<long>(magnitude);
  if (magnitude == limit) return LONG_MIN;
  return -static_cast<long>(magnitude);
}

}  // namespace tlmd::util
