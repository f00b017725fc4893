// The usage history on the server's side: what turns the ledger's
// movements, the allocator's notices (denials, waits, rereads) and the
// server's own events (start, stop, master changes, the packs in force)
// into events for the recorder (recorder.h), and the settings that say
// where they go.
//
// Nothing is observed while recording is off (UsageDB and UsageLog both
// empty): the request path then pays the ledger's check of its observer
// count and nothing more. Only the server thread calls these, but
// stop_usage, which the process's way out calls from either thread.
#pragma once

#include <cstdint>
#include <string>

#include "net/addr.h"

namespace tlmd::usage {

// The settings (INI keys in brackets).
struct UsageSettings {
  std::string db = "usage.db";  // [UsageDB] relative = the working directory; "" = none
  long retention_days = 400;    // [UsageRetention] 0 = keep every row
  std::string log;              // [UsageLog] JSON lines: a path, "-" = standard output
};

struct UsageState {
  UsageSettings settings;
  bool recording = false;     // start_usage found something to write
  bool master_known = false;  // a master has been recorded
  net::Addr_t master{};       // the group master last recorded
};

extern UsageState usage_state;

// Starts recording as the settings say: the writer, the observers, the
// server-start event (detail: version) and a pack event for every pack in
// force. server is this host's name.
void start_usage(const std::string& server, const char* version);
// A master-change event when the group's master is not the one last
// recorded (null = none).
void note_master(const net::Addr_t& master);
// The server thread's periodic turn: logs what the writer has to say, and
// tells the holdings after events were lost.
void usage_tick();
// The server-stop event; then the queue is drained and the database closed.
void stop_usage();
// Stops recording and puts the settings back to their defaults.
void reset_usage();

}  // namespace tlmd::usage
