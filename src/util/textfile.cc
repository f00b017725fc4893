#include "util/textfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tlmd::util {

namespace {

// Refills the read buffer; false at the end of what is to be read or on a
// read error.
bool refill(TextFile& tf) {
  if (tf.left <= 0) return false;
  size_t want =
      tf.left < static_cast<off_t>(kTextReadChunk) ? static_cast<size_t>(tf.left) : kTextReadChunk;
  ssize_t n;
  do {
    n = read(tf.fd, tf.buf, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) tf.error = true;
  if (n <= 0) {
    tf.left = 0;
    return false;
  }
  tf.left -= n;
  tf.buf_pos = 0;
  tf.buf_len = static_cast<size_t>(n);
  return true;
}

}  // namespace

bool open_text_file(TextFile& tf, const char* path, size_t max_line, bool strip_cr,
                    const char** why) {
  tf.error = false;
  tf.lineno = 0;
  tf.buf_pos = tf.buf_len = tf.line_len = 0;
  tf.max_line = max_line < kTextLineMax ? max_line : kTextLineMax;
  tf.strip_cr = strip_cr;
  tf.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (tf.fd < 0 || fstat(tf.fd, &tf.st) != 0) {
    *why = std::strerror(errno);
    close_text_file(tf);
    return false;
  }
  if (!S_ISREG(tf.st.st_mode)) {
    *why = S_ISDIR(tf.st.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    close_text_file(tf);
    return false;
  }
  tf.left = tf.st.st_size;
  return true;
}

LineRead next_line(TextFile& tf, std::string_view* text) {
  *text = {};
  tf.line_len = 0;
  bool too_long = false, any = false;
  for (;;) {
    if (tf.buf_pos == tf.buf_len && !refill(tf)) {
      if (!any) return LineRead::kEnd;
      break;  // a last line without a line end
    }
    any = true;
    const char* start = tf.buf + tf.buf_pos;
    size_t avail = tf.buf_len - tf.buf_pos;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
    size_t take = nl != nullptr ? static_cast<size_t>(nl - start) : avail;
    size_t take_prefix;
    if (!too_long) {
      // With strip_cr one byte more than the limit is kept, so that a "\r"
      // before the line end does not count against it.
      size_t room = tf.max_line + (tf.strip_cr ? 1 : 0) - tf.line_len;
      if (take > room) {
        too_long = true;
        take_prefix = room;
      } else {
        take_prefix = take;
      }
      std::memcpy(tf.line + tf.line_len, start, take_prefix);
      tf.line_len += take_prefix;
    }
    tf.buf_pos += take + (nl != nullptr ? 1 : 0);
    if (nl != nullptr) break;
  }
  ++tf.lineno;
  size_t len = tf.line_len;
  if (tf.strip_cr && len > 0 && tf.line[len - 1] == '\r') --len;
  bool over = too_long || len > tf.max_line;
  if (len > tf.max_line) len = tf.max_line;
  tf.line[len] = '\0';
  *text = std::string_view(tf.line, len);
  return over ? LineRead::kTooLong : LineRead::kLine;
}

void close_text_file(TextFile& tf) {
  if (tf.fd >= 0) close(tf.fd);
  tf.fd = -1;
}

}  // namespace tlmd::util
