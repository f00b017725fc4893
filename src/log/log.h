// The server's log: one stream of lines, a file named by LogFile or the
// standard error stream, with the verbosity convention, the size limit and
// its zeroing, and the debug trace of the sockets layer.
//
// Every subsystem writes through log_event (a line with time, client and pack
// context), log_text (a dated line) or log_write (a finished line). Lines are
// built in a bounded buffer: an overlong line is cut, never overflows. Only
// the server thread writes the log.
#pragma once

#include <cstdio>
#include <ctime>

#include "util/addr.h"
#include "util/identity.h"
#include "util/server.h"

namespace tlmd::catalogue {
struct Pack;  // shown by name through LogHooks::pack_names
}

namespace tlmd::logging {

// The message levels. A line of level L is written while the server's
// message level (the Verbosity setting and the VERBOSE request, 1..9) is L
// or more; a line without a level is always written. The numbers are those
// of the settings and of the request.
enum class Level : int {
  kErrors = 1,    // failures: a file that cannot be opened, memory short
  kRefusals = 2,  // requests refused: invalid clients, refused INITs
  kEvents = 3,    // what changes: peers up and down, files loaded, burials
  kSessions = 4,  // sessions coming and going, transfers, listening
  kPackets = 5,   // each packet received, and where from
  kReplies = 6,   // each reply sent or sent again
  kDetail = 7,    // PINGs, dead clients, the steps of a grant
  kWalks = 8,     // the reservation file's walks and dumps
  kTrace = 9,     // every request's trace line, every turn of the loop
};

// True when lines of level are written at the current message level.
inline bool logs(Level level) { return server.verbosity >= static_cast<int>(level); }

// Longest line the log builds; longer lines are cut.
inline constexpr int kLineMax = 1024;
// Lines between two checks of the log file's size.
inline constexpr int kSizeCheckLines = 100;

struct LogState {
  FILE* stream = nullptr;  // nullptr before log_init and after a failed open
  bool is_stderr = false;  // stream is the standard error stream
  long log_count = 0;      // lines since the last size check
  bool unflushed = false;  // something was written since the last flush
  size_t pending = 0;      // bytes of finished lines not yet written

  // Failed writes (a full disk): the pending lines are lost. The first
  // failure of a run is reported once; a line that a failure cut short is
  // ended before the next output, and when writing works again a line says
  // how many were lost.
  bool write_failing = false;
  bool line_cut = false;  // the file ends in the middle of a line
  int write_errno = 0;    // the error of the first failed write of the run
  long lost_lines = 0;    // lines lost in the run

  // Debug trace, read from TLMDEBUG on the first debug_trace call.
  bool trace_read = false;
  int trace_level = 0;
  FILE* trace_file = nullptr;
};

extern LogState log_state;

// What the log asks of the layers above it. Each is set by the layer that
// owns the answer when it comes up, and cleared when it goes; an unset hook
// leaves its part out. Set by: client_names, the client table while it
// exists (clients::create_client_table); pack_names, catalogue, open_failed
// and banner, tlmd, all from tlmd's connect_layers; flush_first, the
// endpoint while its socket is open.
struct LogHooks {
  // The client table exists: the names of record cid, or nullptr when cid is
  // outside the table. Unset: no client part at all.
  const util::Identity* (*client_names)(long cid) = nullptr;
  // The name and alias of a pack (either may be nullptr).
  void (*pack_names)(const catalogue::Pack* pack, const char** name, const char** alias) = nullptr;
  // A log file that cannot be opened: reported as a service error.
  void (*open_failed)(const char* text) = nullptr;
  // The banner, written again after the log is zeroed.
  void (*banner)() = nullptr;
  // Run by log_flush before the stream is flushed: output held back
  // elsewhere (the replies of a batch, net/endpoint.h) leaves first, in the
  // order it was made.
  void (*flush_first)() = nullptr;
};
extern LogHooks log_hooks;

// The request being handled: whose names a line shows when it does not name
// a client record of its own, and its sender's address, shown when the host
// name is unprintable. The dispatcher sets it for each packet; it stays
// until the next.
struct LogRequester {
  util::Identity who{};
  util::Addr_t sender{};
};
extern LogRequester log_requester;
void set_log_requester(const util::Identity& who, const util::Addr_t& sender);

// Points the log at the standard error stream and forgets the counters, the
// requester and the trace state (start-up step 1; tests call it to start afresh).
void log_init();

// The main log call: time, client part (cid; kind 1 = the client's own record
// in square brackets, else the current request's names in parentheses;
// only the low three bits of kind count), pack part, ": ", message, ".".
void log_event(long cid, const catalogue::Pack* pack, int kind, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// One dated line without context: time, ": ", message, ".".
void log_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes line and a line end, each control byte (below 32) and DEL as '?';
// nothing when the stream is closed.
void log_write(const char* line);
// Writes formatted text as it is, with the line ends the format carries and
// no time or context: the state dump's blocks. Callers pass only printable
// values (see printable_copy). Nothing when the stream is closed.
void log_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// True for the bytes no log line shows as they are: control bytes and DEL.
inline bool hidden_byte(unsigned char c) { return c < ' ' || c == 0x7f; }
// Copies text (nullptr = "") into buf of size bytes, cut to fit, with each
// control byte and DEL as '?', as log_write shows them. Returns buf.
char* printable_copy(const char* text, char* buf, size_t size);
// Writes a title framed by equal runs of dashes, without time.
void log_section(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Runs log_hooks.flush_first, then flushes the stream.
void log_flush();
// Runs log_hooks.flush_first, and flushes the stream when something was
// written since the last flush.
void log_flush_written();
// Opens log_file in mode ("a" or "w"), or points at standard error when there
// is no log file. A failed open goes to log_hooks.open_failed and leaves the
// stream closed. Returns true when the stream is open.
bool log_open(const char* mode);
// Opens the log file afresh (appending), after a rotation moved it away.
// When it cannot be opened, says so and writes on to the file open before;
// returns whether it opened. Nothing without a log file.
bool log_reopen();
// Moves the log file to its ".old" copy, starts a new file, says so and
// writes the banner again (log_hooks.banner). Nothing without a log file.
void log_zero();
// Closes the log file (not standard error).
void log_close();
// The ".old" name of a log file: the last path component (after the last '/'
// or '\') cut to 8 characters and at its first '.', then ".old".
void old_log_name(const char* log_file, char* out, size_t out_size);

// The sockets-layer trace driven by TLMDEBUG ("level[,file]"): written to the
// trace file with its time, or to standard error when there is none.
void debug_trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// "98-Jan-02 14:03:55": 18 characters and a terminator in buf (>= 19 bytes).
char* time_text(time_t t, char* buf);
// "Jan  2 14:03:55 1998" in UTC: 20 characters and a terminator (>= 21 bytes).
char* date_text(time_t t, char* buf);
// "%ld:%02ld:%02ld:%02ld" of days, hours, minutes and seconds; a negative
// duration shows as 0:00:00:00. Returns buf (>= 32 bytes).
char* duration_text(long secs, char* buf);
// The system's text for the current errno, or "Unknown error.".
const char* error_text();
// False for ""; true when every byte is a letter, digit, punctuation mark,
// space or tab (bytes with the high bit set are not printable).
bool is_printable(const char* text);

}  // namespace tlmd::logging
