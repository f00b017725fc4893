// Whole-line reading of the text files a site edits by hand (the pack file,
// the reservation file).
//
// A file is opened only when it is a regular file, without blocking, so a
// FIFO or a device put in its place cannot stall the server. It is read up
// to the size it had when it was opened, so a file that grows while it is
// read still ends. Lines are returned whole up to a limit; a longer line is
// consumed to its end and reported as too long, so that its tail is never
// taken for a line of its own. Reading takes no memory beyond the record.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string_view>

namespace tlmd::util {

// The longest line limit a reader may be opened with, and the size of one
// read.
inline constexpr size_t kTextLineMax = 4095;
inline constexpr size_t kTextReadChunk = 16 * 1024;

struct TextFile {
  int fd = -1;
  struct stat st {};
  size_t max_line = 0;    // longest line returned, in bytes, line end excluded
  bool strip_cr = false;  // a "\r" before the "\n" belongs to the line end
  off_t left = 0;         // bytes still to read of the size seen at open
  int lineno = 0;         // number of the line last returned, from 1
  bool error = false;     // a read failed; errno tells why
  // Read buffer and the line being collected; the line returned by
  // next_line is in line, NUL-terminated, and the caller may change it.
  // Both live in the record, so reading takes no memory of its own.
  char buf[kTextReadChunk];
  size_t buf_pos = 0, buf_len = 0;
  char line[kTextLineMax + 2];
  size_t line_len = 0;
};

// What next_line found.
enum class LineRead { kLine, kTooLong, kEnd };

// Opens path for reading with lines of at most max_line (<= kTextLineMax)
// bytes; with strip_cr a line may also end in "\r\n". False when it cannot
// be opened or is not a regular file; *why then names the reason (the
// system's text, or "Not a regular file").
bool open_text_file(TextFile& tf, const char* path, size_t max_line, bool strip_cr,
                    const char** why);

// The next line, without its line end, in *text (NUL-terminated), valid until
// the next call; tf.lineno is its number. kTooLong: the line had more than
// max_line bytes; it was read to its end and *text holds only its first
// max_line bytes. kEnd: the file ended or a read failed (tf.error).
LineRead next_line(TextFile& tf, std::string_view* text);

void close_text_file(TextFile& tf);

}  // namespace tlmd::util
