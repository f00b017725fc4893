// tlm: the command-line tool. Each subcommand is one function that opens a
// connection, makes its requests and prints the outcome; it returns the
// process exit status.
#pragma once

#include <string>
#include <vector>

#include "client/tlm.h"

namespace tlmd::tool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;   // the server answered no, or the request failed
inline constexpr int kExitUsage = 2;     // a bad command line
inline constexpr int kExitNoServer = 3;  // no server could be reached

// The options every subcommand shares.
struct Globals {
  std::vector<std::string> servers;  // empty: $TLM_SERVERS, else "localhost"
  int timeout_ms = 1000;
  bool json = false;
};

// The exit status for a library status code.
int exit_status(int code);
// The connection options for g; the keep-alive thread only when asked for.
tlm::Options connection_options(const Globals& g, bool keepalive_thread);
// Prints the library's text for code to stderr and returns its exit status.
// The server is named when the failure is the server's (it could not be
// reached) or when the request concerns no feature; otherwise the feature is
// the subject.
int report(const tlm::Connection& conn, const Globals& g, const std::string& feature, int code);

// A table printed with its columns aligned: a header line and rows, two
// blanks between columns, numbers right-aligned.
struct Table {
  std::vector<std::string> head;
  std::vector<bool> right;  // per column: align right
  std::vector<std::vector<std::string>> rows;
};
std::string render(const Table& t);

// "U" for unlimited counts (net::kUnlimited and above), else the number.
std::string count_text(long n);
// The start time as local time, "YYYY-MM-DD HH:MM:SS".
std::string local_time_text(long epoch_secs);

// The subcommands.
int cmd_status(const Globals& g, const std::string& feature);
int cmd_users(const Globals& g, const std::string& feature);
int cmd_where(const Globals& g, const std::string& feature);

struct CheckoutArgs {
  std::string feature;
  int tokens = 1;
  bool queue = false;
  bool shared = false;
  long hold_secs = 0;
};
int cmd_checkout(const Globals& g, const CheckoutArgs& a);

int cmd_dump(const Globals& g);
int cmd_log(const Globals& g, const std::string& text);
// Shows the level when level is null, else sets it.
int cmd_verbosity(const Globals& g, const int* level);
int cmd_zerolog(const Globals& g);
int cmd_shutdown(const Globals& g);
int cmd_release(const Globals& g);
int cmd_get(const Globals& g, const std::string& name);
int cmd_put(const Globals& g, const std::string& name, const std::string& text);
int cmd_rm(const Globals& g, const std::string& name);

}  // namespace tlmd::tool
