// What the subcommands share: connection options, error reports, JSON
// values, tables and times.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "net/packet.h"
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

std::string default_key_file() {
  const char* dir = std::getenv("TLMD_CONFIG_DIR");
  std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/etc/tlmd";
  if (path.back() != '/') path += '/';
  return path + "admin.key";
}

namespace {

// The key file the connection is given: --key-file's, else the default one
// unless it does not exist (a host without a key asks without a MAC). A
// default file that exists but cannot be read is given all the same, so
// that an administrative command says so instead of going unsigned.
std::string key_file_of(const Globals& g) {
  if (!g.key_file.empty()) return g.key_file;
  std::string path = default_key_file();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return "";
  return path;
}

}  // namespace

tlm::Options connection_options(const Globals& g, bool keepalive_thread) {
  tlm::Options o;
  // Read by the first administrative request only.
  o.admin_key_file = key_file_of(g);
  // Empty: the library reads $TLM_SERVERS, else asks this host.
  o.servers = g.servers;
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
  for (const std::string& one : g.servers) s += (s.empty() ? "" : ",") + one;
  if (s.empty()) {
    const char* env = std::getenv("TLM_SERVERS");
    s = env != nullptr && env[0] != '\0' ? env : "localhost";
  }
  return s;
}

// The name of a status code in JSON error objects.
const char* status_name(int code) {
  switch (code) {
    case tlm::kInitializing:
      return "initializing";
    case tlm::kNoLicenses:
      return "no_licenses";
    case tlm::kServerDown:
      return "server_down";
    case tlm::kHostUnknown:
      return "host_unknown";
    case tlm::kSocketFailure:
      return "socket_failure";
    case tlm::kSendFailure:
      return "send_failure";
    case tlm::kLicenseLost:
      return "license_lost";
    case tlm::kNotLicensed:
      return "not_licensed";
    case tlm::kUnavailable:
      return "unavailable";
    case tlm::kNoSuchFeature:
      return "no_such_feature";
    case tlm::kClientInvalid:
      return "client_invalid";
    case tlm::kInsufficientServers:
      return "insufficient_servers";
    case tlm::kCantWrite:
      return "cant_write";
    case tlm::kCantRead:
      return "cant_read";
    case tlm::kNotAdmin:
      return "not_admin";
    case tlm::kInvalidArgument:
      return "invalid_argument";
    case tlm::kDenied:
      return "denied";
    case tlm::kBadInstance:
      return "bad_instance";
    case tlm::kBadKey:
      return "bad_key";
    default:
      return "error";
  }
}

void print_error(const std::string& code, const std::string& message, const int* status) {
  Json e = {{"code", code}, {"message", message}};
  if (status != nullptr) e["status"] = *status;
  print_json(Json{{"error", e}});
}

}  // namespace

int report(const tlm::Connection& conn, const Globals& g, const std::string& feature, int code) {
  // The key is this host's file, not the server's: its reason (which names
  // the file) is the whole message.
  if (code == tlm::kBadKey)
    return fail(g, exit_status(code), status_name(code),
                "cannot read the administration key " + conn.key_error());
  int status = exit_status(code);
  bool name_server = status == kExitNoServer || feature.empty();
  std::string server = name_server ? server_list(conn, g) : "";
  std::string text = tlm::status_text(&conn, server.empty() ? nullptr : server.c_str(),
                                      feature.empty() ? nullptr : feature.c_str(), code);
  if (g.json)
    print_error(status_name(code), text, &code);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
  return status;
}

int fail(const Globals& g, int exit, const std::string& code, const std::string& message) {
  if (g.json)
    print_error(code, message, nullptr);
  else
    std::fprintf(stderr, "%s\n", message.c_str());
  return exit;
}

void print_json(const Json& j) {
  Json out = {{"schema", kJsonSchema}};
  for (const auto& [key, value] : j.items()) out[key] = value;
  std::cout << out.dump(2) << "\n" << std::flush;
}

Json count_json(long n) { return n >= net::kUnlimited ? Json("unlimited") : Json(n); }

Json optional_json(long n) { return n == 0 ? Json(nullptr) : Json(n); }

Json text_json(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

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

namespace {

// The time formatted with strftime's format in local time; the number when
// it has no local time.
std::string format_local(long epoch_secs, const char* format) {
  time_t t = static_cast<time_t>(epoch_secs);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::to_string(epoch_secs);
  char buf[64];
  if (std::strftime(buf, sizeof buf, format, &local) == 0) return std::to_string(epoch_secs);
  return buf;
}

}  // namespace

std::string local_time_text(long epoch_secs) {
  return format_local(epoch_secs, "%Y-%m-%d %H:%M:%S");
}

std::string iso_time_text(long epoch_secs) {
  // strftime writes the offset as +hhmm; ISO-8601's extended form has a
  // colon in it.
  std::string s = format_local(epoch_secs, "%Y-%m-%dT%H:%M:%S%z");
  if (s.size() > 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-'))
    s.insert(s.size() - 2, ":");
  return s;
}

const char* holder_state_text(char state) {
  switch (state) {
    case net::kHolderHeld:
      return "held";
    case net::kHolderConnected:
      return "active";
    case net::kHolderNoMaster:
      return "no-master";  // its pack has no master now
    default:
      return "unknown";
  }
}

std::string request_code_name(char code) {
  if (code == net::kStatsOtherCode) return "other";
  const char* name = net::request_name(code);
  return name != nullptr ? name : std::string(1, code);
}

const char* role_text(char master) {
  switch (master) {
    case net::kMasterHere:
      return "master";
    case net::kMasterOther:
      return "shadow";
    case net::kMasterNone:
      return "no quorum";
    default:
      return "unknown";
  }
}

}  // namespace tlmd::tool
