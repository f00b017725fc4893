// The subcommands that make one request: log and administration, the
// release text, and clients' data files.

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

#include "tool.h"

namespace tlmd::tool {

namespace {

// Opens a connection, runs request on it and reports its failure.
int one_request(const Globals& g, const std::function<int(tlm::Connection&)>& request) {
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open();
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  rc = request(conn);
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  conn.close();
  return kExitOk;
}

// Texts from the server are printed as lines.
void print_text(const std::string& text) {
  std::cout << text;
  if (!text.empty() && text.back() != '\n') std::cout << "\n";
}

}  // namespace

int cmd_dump(const Globals& g) {
  return one_request(g, [](tlm::Connection& c) { return c.dump(); });
}

int cmd_log(const Globals& g, const std::string& text) {
  return one_request(g, [&](tlm::Connection& c) { return c.log(text); });
}

int cmd_verbosity(const Globals& g, const int* level) {
  if (level != nullptr)
    return one_request(g, [&](tlm::Connection& c) { return c.set_verbosity(*level); });
  int now = 0;
  int status = one_request(g, [&](tlm::Connection& c) { return c.get_verbosity(&now); });
  if (status == kExitOk) std::cout << now << "\n";
  return status;
}

int cmd_zerolog(const Globals& g) {
  return one_request(g, [](tlm::Connection& c) { return c.zero_log(); });
}

int cmd_shutdown(const Globals& g) {
  return one_request(g, [](tlm::Connection& c) { return c.shutdown(); });
}

int cmd_release(const Globals& g) {
  std::string text;
  int status = one_request(g, [&](tlm::Connection& c) { return c.release(&text); });
  if (status == kExitOk) print_text(text);
  return status;
}

int cmd_get(const Globals& g, const std::string& name) {
  std::string text;
  int status = one_request(g, [&](tlm::Connection& c) { return c.get_data(name, &text); });
  if (status == kExitOk) print_text(text);
  return status;
}

int cmd_put(const Globals& g, const std::string& name, const std::string& text) {
  return one_request(g, [&](tlm::Connection& c) { return c.put_data(name, text); });
}

int cmd_rm(const Globals& g, const std::string& name) {
  return one_request(g, [&](tlm::Connection& c) { return c.delete_data(name); });
}

}  // namespace tlmd::tool
