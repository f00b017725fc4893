// Small text, number, bit-array and time helpers shared by every subsystem.
//
// None of these logs anything: each reports failure through its result and
// the caller decides what to say. Texts are NUL-terminated byte strings and
// case folding touches only the ASCII letters. Packet field codecs live in
// net/packet.h, the log's time texts in log/log.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace tlmd::util {

// Bit n lives in byte n / 8 under mask 1 << (n % 8).
// bit_test returns 1 or 0, or -1 when n < 0 or n / 8 >= size.
int bit_test(const unsigned char* bytes, long n, long size);
// Sets bit n; 0, or -1 (nothing changed) for an out-of-range n.
int bit_set(unsigned char* bytes, long n, long size);
// Clears bit n; 0, or -1 (nothing changed) for an out-of-range n.
int bit_clear(unsigned char* bytes, long n, long size);

// Returns a zero-filled block of new_count elements holding a copy of the
// first old_count elements of old (which is then freed), or nullptr when
// memory is short (old is then untouched and still the caller's). Requires
// new_count >= old_count. The block is freed with mem_free (util/mem.h).
void* grow_array(void* old, size_t elem_size, size_t old_count, size_t new_count);

// Returns a copy of text (nullptr counts as ""), or nullptr when memory is
// short. Freed with mem_free (util/mem.h).
char* wrm_mkstr(const char* text);

// Copies at most width bytes of text (nullptr counts as "") into out and
// terminates it: out holds width + 1 bytes.
void copy_cut(char* out, const char* text, size_t width);

// The part of path after its last ':', '/', '\' or ']'; the whole path when
// it has none. Points into path.
const char* base_name(const char* path);
// True when the base name has an extension: with ext nullptr, any non-empty
// one; otherwise its first 3 characters, folded to lower case, equal ext
// exactly (so ext is given in lower case).
bool has_extension(const char* path, const char* ext);

// Fold the ASCII letters of text in place; return text.
char* to_upper(char* text);
char* to_lower(char* text);

// True when every byte of text is a decimal digit (true for "").
bool all_digits(const char* text);

// Writes the decimal digits of value into dest, padded in front with pad
// (when pad is not 0) to width characters; never cut. dest must hold at
// least max(width, 20) + 1 bytes. Returns dest.
char* dec_text(char* dest, unsigned long value, int width, char pad);

// Reads an optional '-' and hexadecimal digits of either case up to the first
// other byte, accumulating in 32 bits (higher digits wrap). No digit gives 0.
int32_t hex_value(const char* text);

// The local-time calendar text of t ("Fri Jan  2 14:03:55 1998\n"): 24
// characters and a newline, in buf (at least 26 bytes); a time whose year
// is not four digits gives "??? ??? ?? ??:??:?? ????\n". Returns buf.
char* calendar_text(time_t t, char* buf);
// The same text for Coordinated Universal Time.
char* calendar_text_utc(time_t t, char* buf);

// True when the file system has an entry named path.
bool file_exists(const char* path);

// Reads a signed decimal integer as the settings do: leading blanks skipped,
// an optional sign, then digits up to the first other byte; 0 without
// digits. Saturates instead of overflowing.
long dec_value(const char* text);

}  // namespace tlmd::util
