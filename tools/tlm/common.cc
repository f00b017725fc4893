// What the subcommands share: connection options, error reports, tables.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "net/protocol.h"
#include "tool.h"

namespace tlmd::tool {

int exit_status(int code) {
  switch (code) {
    case tlm::kOk:
      return kExitOk;
    case tlm::kServerDown:
    case tlm::kHostUnknown:
    case tlm::kSocketFailure:
    case tlm::kSendFailure:
      return kExitNoServer;
    default:
      return kExitRefused;
  }
}

tlm::Options connection_options(const Globals& g, bool keepalive_thread) {
  tlm::Options o;
  o.servers = g.servers;
  // The library reads $TLM_SERVERS itself when the list is empty; only when
  // that is unset too does the tool fall back to this host.
  const char* env = std::getenv("TLM_SERVERS");
  if (o.servers.empty() && (env == nullptr || env[0] == '\0')) o.servers = {"localhost"};
  o.timeout_ms = g.timeout_ms;
  // Only checkout holds tokens across time; every other subcommand makes a
  // few requests and leaves, so an ALIVE thread would only add traffic.
  o.keepalive_thread = keepalive_thread;
  return o;
}

namespace {

// The server of an open connection; before one is open (none answered) the
// servers as the user gave them, since every one of them was tried.
std::string server_list(const tlm::Connection& conn, const Globals& g) {
  if (conn.is_open() && !conn.server().empty()) return conn.server();
  std::string s;
  for (const std::string& one : connection_options(g, false).servers)
    s += (s.empty() ? "" : ",") + one;
  if (s.empty()) {
    const char* env = std::getenv("TLM_SERVERS");
    if (env != nullptr) s = env;
  }
  return s;
}

}  // namespace

int report(const tlm::Connection& conn, const Globals& g, const std::string& feature, int code) {
  int status = exit_status(code);
  bool name_server = status == kExitNoServer || feature.empty();
  std::string server = name_server ? server_list(conn, g) : "";
  std::fprintf(stderr, "%s\n",
               tlm::status_text(&conn, server.empty() ? nullptr : server.c_str(),
                                feature.empty() ? nullptr : feature.c_str(), code));
  return status;
}

std::string render(const Table& t) {
  std::vector<size_t> width(t.head.size(), 0);
  for (size_t c = 0; c < t.head.size(); ++c) width[c] = t.head[c].size();
  for (const auto& row : t.rows)
    for (size_t c = 0; c < row.size() && c < width.size(); ++c)
      width[c] = std::max(width[c], row[c].size());
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < width.size(); ++c) {
      const std::string cell = c < cells.size() ? cells[c] : "";
      std::string pad(width[c] - cell.size(), ' ');
      if (c > 0) out += "  ";
      out += c < t.right.size() && t.right[c] ? pad + cell : cell + pad;
    }
    // No blanks at the end of a line: the last column may be left-aligned.
    out.erase(out.find_last_not_of(' ') + 1);
    return out + "\n";
  };
  std::string out = line(t.head);
  for (const auto& row : t.rows) out += line(row);
  return out;
}

std::string count_text(long n) { return n >= net::kUnlimited ? "U" : std::to_string(n); }

std::string local_time_text(long epoch_secs) {
  time_t t = static_cast<time_t>(epoch_secs);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::to_string(epoch_secs);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace tlmd::tool
