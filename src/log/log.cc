// The log stream and its line formats, the size check and zeroing of the log
// file, the debug trace and the text routines used in log lines.

#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/eventlog.h"
#include "util/clock.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::logging {

LogState log_state;

namespace {

// Lengths of the time texts, without their terminators.
constexpr int kTimeTextLen = 18;
constexpr int kDateTextLen = 20;
// Width the section titles are centred in, and the longest dash run.
constexpr int kSectionWidth = 74;
constexpr int kSectionDashMax = 40;
constexpr char kDashes[] = "----------------------------------------";
static_assert(sizeof kDashes - 1 == kSectionDashMax);
// Longest kept part of an old log file's name, before ".old".
constexpr size_t kOldNameMax = 8;
// Longest alias and pack name shown together in a log line.
constexpr int kPackNameShown = 16;

// Finished lines wait here until the next flush, and then leave in one
// write: the loop flushes once per batch of requests. Only one log stream is
// open at a time, and its lines are written before another is opened.
char pending_buf[1 << 16];
// Longest text one log_raw call writes; the rest is cut.
constexpr size_t kRawMax = 4096;

// Writes n bytes to fd, going on after a short write; the bytes written.
size_t write_fully(int fd, const char* p, size_t n, int* err) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

void report_write_failure(int err) {
  char text[kLineMax];
  std::snprintf(text, sizeof text, "Can't write log file \"%s\": %s; lines are lost until it can",
                log_state.is_stderr ? "(standard error)" : server.log_file.c_str(),
                std::strerror(err));
  platform::event_report_code(kServiceName, err, text);
}

// Writes the pending lines. On a failure they are lost (the buffer cannot
// grow without bound on a full disk); see LogState.
void write_pending() {
  LogState& st = log_state;
  size_t n = st.pending;
  st.pending = 0;
  if (n == 0 || st.stream == nullptr) return;
  int fd = fileno(st.stream);
  int err = 0;
  if (st.line_cut) {
    if (write_fully(fd, "\n", 1, &err) == 1) st.line_cut = false;
  }
  size_t done = st.line_cut ? 0 : write_fully(fd, pending_buf, n, &err);
  if (done == n) {
    if (!st.write_failing) return;
    // Writing works again: say what was lost, in order.
    st.write_failing = false;
    long lost = st.lost_lines;
    int why = st.write_errno;
    st.lost_lines = 0;
    log_text("Log writes failed (%s): %ld lines lost", std::strerror(why), lost);
    write_pending();
    return;
  }
  if (done > 0 && pending_buf[done - 1] != '\n') st.line_cut = true;
  for (size_t i = done; i < n; ++i) st.lost_lines += pending_buf[i] == '\n';
  if (!st.write_failing) {
    st.write_failing = true;
    st.write_errno = err;
    report_write_failure(err);
  }
}

// Adds finished text to the pending lines, writing them first when it would
// not fit. Standard error gets each piece at once, as an unbuffered stream.
void put_pending(const char* p, size_t n) {
  if (log_state.pending + n > sizeof pending_buf) write_pending();
  n = std::min(n, sizeof pending_buf);
  std::memcpy(pending_buf + log_state.pending, p, n);
  log_state.pending += n;
  log_state.unflushed = true;
  if (log_state.is_stderr) write_pending();
}

// A log line under construction: text never runs past the buffer, it is
// cut, and the buffer always holds a terminated text.
struct Line {
  char buf[kLineMax];
  size_t len = 0;
  Line() { buf[0] = '\0'; }
};

// The fixed parts of a line are appended without a format: these cut as
// line_add("%s") would.
void line_put(Line& line, const char* text, size_t n) {
  size_t room = sizeof line.buf - line.len;
  if (room <= 1) return;
  n = std::min(n, room - 1);
  std::memcpy(line.buf + line.len, text, n);
  line.len += n;
  line.buf[line.len] = '\0';
}
void line_puts(Line& line, const char* text) { line_put(line, text, std::strlen(text)); }
void line_putc(Line& line, char c) { line_put(line, &c, 1); }

// Appends the digits of magnitude in base (10 or 16, lower case), then, when
// negative, after a minus sign.
void line_put_number(Line& line, unsigned long magnitude, unsigned base, bool negative) {
  constexpr char kDigits[] = "0123456789abcdef";
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = kDigits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  line_put(line, p, static_cast<size_t>(end - p));
}

// True when fmt has only the conversions line_quick_format writes: %% and
// %d %i %u %x %c %s, %d %i %u %x also with l, without flags, width or
// precision. Most of the log's formats are of this kind.
bool quick_format(const char* fmt) {
  for (const char* p = std::strchr(fmt, '%'); p != nullptr; p = std::strchr(p, '%')) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    bool is_long = *p == 'l';
    if (is_long) ++p;
    bool known =
        *p == 'd' || *p == 'i' || *p == 'u' || *p == 'x' || (!is_long && (*p == 'c' || *p == 's'));
    if (!known) return false;
    ++p;
  }
  return true;
}

// Writes what vsnprintf would for a format quick_format accepts, cut as it
// would be; a %c of 0 puts a zero byte in the line, as it does.
void line_quick_format(Line& line, const char* fmt, va_list ap) {
  const char* run = fmt;
  const char* p = fmt;
  for (; *p != '\0'; ++p) {
    if (*p != '%') continue;
    line_put(line, run, static_cast<size_t>(p - run));
    ++p;
    bool is_long = *p == 'l';
    if (is_long) ++p;
    switch (*p) {
      case 'd':
      case 'i': {
        long v = is_long ? va_arg(ap, long) : va_arg(ap, int);
        unsigned long magnitude =
            v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        line_put_number(line, magnitude, 10, v < 0);
        break;
      }
      case 'u':
      case 'x': {
        unsigned long v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
        line_put_number(line, v, *p == 'u' ? 10 : 16, false);
        break;
      }
      case 'c': {
        char c = static_cast<char>(static_cast<unsigned char>(va_arg(ap, int)));
        line_put(line, &c, 1);
        break;
      }
      case 's': {
        const char* text = va_arg(ap, const char*);
        if (text == nullptr) text = "(null)";
        line_put(line, text, std::strlen(text));
        break;
      }
      default:  // '%'
        line_put(line, "%", 1);
        break;
    }
    run = p + 1;
  }
  line_put(line, run, static_cast<size_t>(p - run));
}

// Appends formatted text to line, cutting what does not fit.
void line_vadd(Line& line, const char* fmt, va_list ap) {
  if (quick_format(fmt)) {
    line_quick_format(line, fmt, ap);
    return;
  }
  size_t room = sizeof line.buf - line.len;
  if (room <= 1) return;
  int n = std::vsnprintf(line.buf + line.len, room, fmt, ap);
  if (n < 0) {
    line.buf[line.len] = '\0';
    return;
  }
  line.len += std::min(static_cast<size_t>(n), room - 1);
}

// Appends formatted text to line, cutting what does not fit.
void line_add(Line& line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void line_add(Line& line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  line_vadd(line, fmt, ap);
  va_end(ap);
}

// The time text of the second last asked for, with what it depended on: the
// time zone that tzset last set. A log writes many lines a second, and the
// text changes once a second.
struct TimeTextCache {
  bool valid = false;
  time_t t = 0;
  const char* zone_names[2] = {nullptr, nullptr};
  long zone_offset = 0;
  int zone_daylight = 0;
  char text[kTimeTextLen + 1] = "";
};
thread_local TimeTextCache time_cache;

// Formats the time text of t (see time_text).
void format_time_text(time_t t, char* buf) {
  // calendar_text: "Fri Jan  2 14:03:55 1998\n"; day at 8, time at 11, year at 20.
  char cal[32];
  util::calendar_text(t, cal);
  std::snprintf(buf, kTimeTextLen + 1, "%.2s-%.3s-%c%c %.8s", cal + 22, cal + 4,
                cal[8] == ' ' ? '0' : cal[8], cal[9], cal + 11);
}

// Starts a line with the time text of now.
void line_start(Line& line) {
  char when[kTimeTextLen + 1];
  line_puts(line, time_text(util::wall_seconds(), when));
}

// Appends ": %s@%s[,display] [cid] or (cid)" for the names the line shows,
// and returns them (nullptr when the client table does not exist). Names
// with neither user nor host add nothing.
const util::Identity* add_client_part(Line& line, long cid, int kind) {
  if (log_hooks.client_names == nullptr) return nullptr;
  const util::Identity* own = log_hooks.client_names(cid);
  bool in_table = own != nullptr;
  const util::Identity* entry = &log_requester.who;
  if (in_table && kind == 1 && own->user[0] != '\0') entry = own;
  if (entry->user[0] == '\0' && entry->host[0] == '\0') return entry;

  // An unprintable host name is most likely garbage from the packet; the
  // sender's address still says where it came from.
  char addr[16];
  const char* user = is_printable(entry->user) ? entry->user : "<Unknown>";
  const char* host =
      is_printable(entry->host) ? entry->host : util::addr_text(log_requester.sender, addr);
  line_puts(line, ": ");
  line_puts(line, user);
  line_putc(line, '@');
  line_puts(line, host);
  if (is_printable(entry->display)) {
    line_putc(line, ',');
    line_puts(line, entry->display);
  }
  const char* suffix = (in_table || cid == 0) ? "" : "/buried";
  bool own_record = kind == 1;
  line_putc(line, ' ');
  line_putc(line, own_record ? '[' : '(');
  unsigned long magnitude =
      cid < 0 ? 0ul - static_cast<unsigned long>(cid) : static_cast<unsigned long>(cid);
  line_put_number(line, magnitude, 10, cid < 0);
  line_puts(line, suffix);
  line_putc(line, own_record ? ']' : ')');
  return entry;
}

// Appends the pack's alias and name; the separator tells whether a client
// with a user name came before.
void add_pack_part(Line& line, const catalogue::Pack* pack, bool after_user) {
  if (pack == nullptr || log_hooks.pack_names == nullptr) return;
  const char* name = nullptr;
  const char* alias = nullptr;
  log_hooks.pack_names(pack, &name, &alias);
  if (name == nullptr) name = "";
  if (alias == nullptr) alias = "";
  if (name[0] == '\0' && alias[0] == '\0') return;
  line_putc(line, after_user ? ',' : ':');
  line_putc(line, ' ');
  if (alias[0] != '\0') {
    line_put(line, alias, strnlen(alias, kPackNameShown));
    line_puts(line, " (");
    line_put(line, name, strnlen(name, kPackNameShown));
    line_putc(line, ')');
  } else {
    line_puts(line, name);
  }
}

// Ends the line with ": ", the message and ".".
void add_message(Line& line, const char* fmt, va_list ap) {
  line_put(line, ": ", 2);
  line_vadd(line, fmt, ap);
  line_putc(line, '.');
}

// Size of the open log file in bytes, buffered lines included; -1 when it
// cannot be had.
long log_file_size() {
  write_pending();
  struct stat st;
  if (fstat(fileno(log_state.stream), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

// Writes a line built here as log_write writes any line, with the hidden
// bytes shown in place and the line end put after the text: one copy, into
// the stream's buffer.
void write_line(Line& line) {
  if (log_state.stream == nullptr) return;
  // A %c of 0 ends the text early, as it ends it for log_write.
  size_t n = std::strlen(line.buf);
  for (size_t i = 0; i < n; ++i) {
    if (hidden_byte(static_cast<unsigned char>(line.buf[i]))) line.buf[i] = '?';
  }
  line.buf[n] = '\n';  // n < kLineMax: the buffer holds a terminated text
  put_pending(line.buf, n + 1);
}

// Writes a dated line, flushes it in debug mode and counts it.
void write_counted(Line& line) {
  write_line(line);
  if (server.debug_flush) log_flush();
  log_state.log_count += 1;
}

// Every kSizeCheckLines counted lines, zeroes a log file that has grown past
// its limit.
void check_size() {
  if (server.log_file.empty() || server.max_log_size == 0) return;
  if (log_state.stream == nullptr || log_state.is_stderr) return;
  if (log_state.log_count < kSizeCheckLines) return;
  log_state.log_count = 0;
  if (log_file_size() > server.max_log_size) log_zero();
}

// Reads TLMDEBUG ("level[,file]") once: the trace level and the trace file.
void read_trace_setting() {
  log_state.trace_read = true;
  const char* value = std::getenv("TLMDEBUG");
  if (value == nullptr) return;
  char* end = nullptr;
  long level = std::strtol(value, &end, 10);
  if (end == value || level <= 0) return;
  log_state.trace_level = static_cast<int>(std::min<long>(level, INT_MAX));
  const char* comma = std::strchr(end, ',');
  if (comma == nullptr || comma[1] == '\0') return;
  log_state.trace_file = std::fopen(comma + 1, "w");
}

// Closes the trace file, if one is open.
void close_trace_file() {
  if (log_state.trace_file != nullptr) std::fclose(log_state.trace_file);
  log_state.trace_file = nullptr;
}

}  // namespace

LogHooks log_hooks;
LogRequester log_requester;

void set_log_requester(const util::Identity& who, const util::Addr_t& sender) {
  log_requester.who = who;
  log_requester.sender = sender;
}

void log_init() {
  log_close();
  close_trace_file();
  log_state = LogState{};
  log_requester = LogRequester{};
  log_state.stream = stderr;
  log_state.is_stderr = true;
}

void log_event(long cid, const catalogue::Pack* pack, int kind, const char* fmt, ...) {
  Line line;
  line_start(line);
  const util::Identity* shown = add_client_part(line, cid, kind & 7);
  add_pack_part(line, pack, shown != nullptr && shown->user[0] != '\0');
  va_list ap;
  va_start(ap, fmt);
  add_message(line, fmt, ap);
  va_end(ap);
  write_counted(line);
  check_size();
}

void log_text(const char* fmt, ...) {
  Line line;
  line_start(line);
  va_list ap;
  va_start(ap, fmt);
  add_message(line, fmt, ap);
  va_end(ap);
  write_counted(line);
}

void log_write(const char* line) {
  if (log_state.stream == nullptr) return;
  // Lines carry texts from packets: a control byte or DEL is written as '?',
  // so that no client can end a line early or forge one. Write errors (a full
  // disk) never stop the server (see write_pending).
  char buf[kLineMax + 1];
  size_t n = 0;
  const char* p = line;
  for (;; ++p) {
    if (n == kLineMax) {
      // Longer than any line the log builds: the rest goes out as it comes.
      put_pending(buf, n);
      n = 0;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\0') break;
    buf[n++] = hidden_byte(c) ? '?' : static_cast<char>(c);
  }
  buf[n++] = '\n';
  put_pending(buf, n);
}

void log_raw(const char* fmt, ...) {
  if (log_state.stream == nullptr) return;
  char text[kRawMax];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n > 0) put_pending(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

char* printable_copy(const char* text, char* buf, size_t size) {
  if (size == 0) return buf;
  size_t n = 0;
  for (const char* p = text != nullptr ? text : ""; *p != '\0' && n + 1 < size; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    buf[n++] = hidden_byte(c) ? '?' : *p;
  }
  buf[n] = '\0';
  return buf;
}

void log_section(const char* fmt, ...) {
  char title[kLineMax];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(title, sizeof title, fmt, ap);
  va_end(ap);
  if (n < 0) title[0] = '\0';
  int len = static_cast<int>(std::strlen(title));
  int dashes = std::clamp((kSectionWidth - len) / 2, 0, kSectionDashMax);
  Line line;
  line_add(line, "%.*s %s %.*s", dashes, kDashes, title, dashes, kDashes);
  log_write(line.buf);
}

void log_flush() {
  if (log_hooks.flush_first != nullptr) log_hooks.flush_first();
  write_pending();
  log_state.unflushed = false;
}

void log_flush_written() {
  if (log_state.unflushed) {
    log_flush();
  } else if (log_hooks.flush_first != nullptr) {
    log_hooks.flush_first();
  }
}

bool log_open(const char* mode) {
  if (server.log_file.empty()) {
    log_close();
    log_state.stream = stderr;
    log_state.is_stderr = true;
    return true;
  }
  log_close();
  const char* path = server.log_file.c_str();
  FILE* file = std::fopen(path, mode);
  if (file == nullptr) {
    // service_error reports errno: keep the open's own error for it.
    int open_errno = errno;
    char text[kLineMax];
    std::snprintf(text, sizeof text, "Can't append to log file \"%s\".", path);
    errno = open_errno;
    if (log_hooks.open_failed != nullptr) log_hooks.open_failed(text);
    return false;
  }
  log_state.stream = file;
  log_state.is_stderr = false;
  return true;
}

bool log_reopen() {
  if (server.log_file.empty() || log_state.is_stderr) return true;
  // The new file is opened before the old one is closed: when it cannot
  // be, the lines go on to the file as it is (renamed, perhaps) and the
  // server goes on running.
  const char* path = server.log_file.c_str();
  FILE* file = std::fopen(path, "a");
  if (file == nullptr) {
    log_text("Can't reopen log file \"%s\": %s; writing on to the file open before", path,
             error_text());
    return false;
  }
  log_close();
  log_state.stream = file;
  log_state.is_stderr = false;
  return true;
}

void log_zero() {
  if (server.log_file.empty()) return;
  const std::string& path = server.log_file;
  // Taken before the log is closed: without it the log goes on as it is.
  std::string old;
  try {
    old.assign(path.size() + kOldNameMax, '\0');
  } catch (const std::bad_alloc&) {
    if (logs(Level::kErrors)) log_text("Alloc failed in %s", "log_zero");
    return;
  }
  log_close();
  old_log_name(path.c_str(), old.data(), old.size());
  old.resize(std::strlen(old.c_str()));

  std::remove(old.c_str());
  if (std::rename(path.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    // Starting a new file now would throw the old lines away: go on
    // appending to the log as it is, and say why.
    const char* why = error_text();
    log_open("a");
    log_text("Log file not zeroed: cannot move %s to %s: %s", path.c_str(), old.c_str(), why);
    return;
  }
  log_open("w");
  log_text("Log file zeroed. Prior copy in %s", old.c_str());
  if (log_hooks.banner != nullptr) log_hooks.banner();
}

void log_close() {
  write_pending();
  if (log_state.stream != nullptr && !log_state.is_stderr) std::fclose(log_state.stream);
  log_state.stream = nullptr;
  log_state.is_stderr = false;
}

void old_log_name(const char* log_file, char* out, size_t out_size) {
  if (out_size == 0) return;
  const char* base = log_file;
  for (const char* p = log_file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  size_t keep = strnlen(base, kOldNameMax);
  const void* dot = std::memchr(base, '.', keep);
  if (dot != nullptr) keep = static_cast<size_t>(static_cast<const char*>(dot) - base);
  int dir_len = static_cast<int>(std::min<size_t>(base - log_file, INT_MAX));
  std::snprintf(out, out_size, "%.*s%.*s.old", dir_len, log_file, static_cast<int>(keep), base);
}

void debug_trace(int level, const char* fmt, ...) {
  if (!log_state.trace_read) read_trace_setting();
  if (log_state.trace_level <= 0 || level > log_state.trace_level) return;
  Line line;
  va_list ap;
  va_start(ap, fmt);
  line_vadd(line, fmt, ap);
  va_end(ap);

  if (log_state.trace_file != nullptr) {
    char when[kTimeTextLen + 1];
    std::fprintf(log_state.trace_file, "%.18s: %s\n", time_text(util::wall_seconds(), when),
                 line.buf);
    std::fflush(log_state.trace_file);
    return;
  }
  // A service has no desktop to show a notice on: the notice becomes one
  // line on standard error, titled like the notice would be.
  std::fprintf(stderr, "%s: %s\n", kServiceName, line.buf);
}

char* time_text(time_t t, char* buf) {
  // tzset leaves the zone's names and offset in these: a changed zone is a
  // changed key, as a changed second is.
  TimeTextCache& c = time_cache;
  if (!c.valid || c.t != t || c.zone_names[0] != tzname[0] || c.zone_names[1] != tzname[1] ||
      c.zone_offset != timezone || c.zone_daylight != daylight) {
    format_time_text(t, c.text);
    c.t = t;
    // Read after the format: the conversion may have set the zone up.
    c.zone_names[0] = tzname[0];
    c.zone_names[1] = tzname[1];
    c.zone_offset = timezone;
    c.zone_daylight = daylight;
    c.valid = true;
  }
  std::memcpy(buf, c.text, kTimeTextLen + 1);
  return buf;
}

char* date_text(time_t t, char* buf) {
  // Characters 4..23 of the UTC calendar text: "Jan  2 14:03:55 1998".
  char cal[32];
  util::calendar_text_utc(t, cal);
  std::snprintf(buf, kDateTextLen + 1, "%.*s", kDateTextLen, cal + 4);
  return buf;
}

char* duration_text(long secs, char* buf) {
  if (secs < 0) secs = 0;
  // "%ld:%02ld:%02ld:%02ld": the days as they are, then two digits each.
  Line line;
  line_put_number(line, static_cast<unsigned long>(secs / 86400), 10, false);
  for (long part : {secs / 3600 % 24, secs / 60 % 60, secs % 60}) {
    char two[3] = {':', static_cast<char>('0' + part / 10), static_cast<char>('0' + part % 10)};
    line_put(line, two, sizeof two);
  }
  std::memcpy(buf, line.buf, line.len + 1);
  return buf;
}

const char* error_text() {
  int err = errno;
  if (err < 0) return "Unknown error.";
  // strerrordesc_np knows exactly the system's list and says nullptr past it.
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "Unknown error.";
}

bool is_printable(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    // Letters, digits and punctuation are exactly '!'..'~' in ASCII.
    bool shown = (*p >= '!' && *p <= '~') || *p == ' ' || *p == '\t';
    if (!shown) return false;
  }
  return true;
}

}  // namespace tlmd::logging
