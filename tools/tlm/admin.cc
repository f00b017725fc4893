// The subcommands that make one request or a few: log and administration,
// removing sessions, the release text, and clients' data files; and the
// making of an administration key.

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tool.h"
#include "util/keyfile.h"

namespace tlmd::tool {

namespace {

// What a request gives to print: JSON fields (the server's address is
// added) or a text.
struct Outcome {
  Json fields = Json::object();
  std::string text;
};

// Texts from the server are printed as lines.
void print_text(const std::string& text) {
  std::cout << text;
  if (!text.empty() && text.back() != '\n') std::cout << "\n";
}

// Opens a connection, runs request on it and reports its failure; on
// success prints what it gave.
int one_request(const Globals& g, const std::function<int(tlm::Connection&, Outcome*)>& request) {
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open();
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  Outcome out;
  rc = request(conn, &out);
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  std::string address = conn.server();
  conn.close();
  if (g.json) {
    Json j = {{"address", address}};
    j.update(out.fields);
    print_json(j);
  } else if (!out.text.empty()) {
    print_text(out.text);
  }
  return kExitOk;
}

// A request whose only outcome is its status.
int plain_request(const Globals& g, const std::function<int(tlm::Connection&)>& request) {
  return one_request(g, [&](tlm::Connection& c, Outcome*) { return request(c); });
}

// What `tlm remove` names: one CID, or a user on a host.
struct Target {
  long cid = 0;
  std::string user, host;
};

// CIDs are hex(4) on the wire: 1 to 65535.
bool parse_target(const std::string& text, Target* out) {
  size_t at = text.find('@');
  if (at != std::string::npos) {
    out->user = text.substr(0, at);
    out->host = text.substr(at + 1);
    return !out->user.empty() && !out->host.empty() && out->host.find('@') == std::string::npos;
  }
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out->cid = std::stol(text);
  return out->cid >= 1 && out->cid <= 65535;
}

// The distinct sessions of user on host that hold tokens, in CID order.
int sessions_of(tlm::Connection& conn, const Target& t, std::vector<long>* cids) {
  std::vector<Holder> holders;
  int rc = list_holders(conn, "", &holders);
  if (rc != tlm::kOk) return rc;
  for (const Holder& h : holders)
    if (h.user.user == t.user && h.user.host == t.host) cids->push_back(h.user.cid);
  std::sort(cids->begin(), cids->end());
  cids->erase(std::unique(cids->begin(), cids->end()), cids->end());
  return tlm::kOk;
}

}  // namespace

int cmd_dump(const Globals& g) {
  return plain_request(g, [](tlm::Connection& c) { return c.dump(); });
}

int cmd_log(const Globals& g, const std::string& text) {
  return plain_request(g, [&](tlm::Connection& c) { return c.log(text); });
}

int cmd_verbosity(const Globals& g, const int* level) {
  return one_request(g, [&](tlm::Connection& c, Outcome* out) {
    int now = 0;
    int rc = level != nullptr ? c.set_verbosity(*level) : c.get_verbosity(&now);
    if (level != nullptr) now = *level;
    out->fields["verbosity"] = now;
    if (level == nullptr) out->text = std::to_string(now);
    return rc;
  });
}

int cmd_zerolog(const Globals& g) {
  return plain_request(g, [](tlm::Connection& c) { return c.zero_log(); });
}

int cmd_shutdown(const Globals& g) {
  return plain_request(g, [](tlm::Connection& c) { return c.shutdown(); });
}

int cmd_reread(const Globals& g) {
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open();
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  std::string text;
  rc = conn.reread(&text);
  if (rc == tlm::kNotAdmin)
    return fail(g, kExitRefused, "not_admin", "refused: not an administrative host");
  // The server's reason why the pack file was not taken.
  if (rc == tlm::kError && !text.empty()) return fail(g, kExitRefused, "not_reread", text);
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  std::string address = conn.server();
  conn.close();
  if (g.json)
    print_json({{"address", address}, {"message", text}});
  else
    print_text(text);
  return kExitOk;
}

int cmd_remove(const Globals& g, const std::string& target) {
  Target t;
  if (!parse_target(target, &t))
    return fail(g, kExitUsage, "usage",
                "remove: \"" + target + "\" is neither a CID (1 to 65535) nor USER@HOST");
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open();
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  std::vector<long> cids = {t.cid};
  if (t.cid == 0) {
    cids.clear();
    rc = sessions_of(conn, t, &cids);
    if (rc != tlm::kOk) return report(conn, g, "", rc);
    if (cids.empty())
      return fail(g, kExitRefused, "no_session", "No session of " + target + " holds tokens");
  }
  Json removed = Json::array();
  std::string text;
  for (long cid : cids) {
    rc = conn.bury(cid);
    if (rc != tlm::kOk) return report(conn, g, "", rc);
    removed.push_back(cid);
    text += "Removed session " + std::to_string(cid) + "\n";
  }
  std::string address = conn.server();
  conn.close();
  if (g.json)
    print_json({{"address", address}, {"removed", removed}});
  else
    std::cout << text;
  return kExitOk;
}

int cmd_release(const Globals& g) {
  return one_request(g, [](tlm::Connection& c, Outcome* out) {
    int rc = c.release(&out->text);
    out->fields["release"] = out->text;
    return rc;
  });
}

int cmd_get(const Globals& g, const std::string& name) {
  return one_request(g, [&](tlm::Connection& c, Outcome* out) {
    int rc = c.get_data(name, &out->text);
    out->fields["name"] = name;
    out->fields["text"] = out->text;
    return rc;
  });
}

int cmd_put(const Globals& g, const std::string& name, const std::string& text) {
  return one_request(g, [&](tlm::Connection& c, Outcome* out) {
    out->fields["name"] = name;
    return c.put_data(name, text);
  });
}

int cmd_rm(const Globals& g, const std::string& name) {
  return one_request(g, [&](tlm::Connection& c, Outcome* out) {
    out->fields["name"] = name;
    return c.delete_data(name);
  });
}

int cmd_keygen(const Globals& g, const std::string& path) {
  // The key never leaves the file: only where it went is said.
  util::Secret key = util::random_key(util::kAuthKeyBytes);
  std::string why;
  if (!util::write_key_file(path, key, &why))
    return fail(g, kExitRefused, "not_written", "keygen: " + why);
  if (g.json)
    print_json({{"key_file", path}});
  else
    std::cout << "Wrote a new administration key to " << path << "\n";
  return kExitOk;
}

}  // namespace tlmd::tool
