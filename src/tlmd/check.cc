// The configuration check of `tlmd --check`: everything start-up reads, read
// by the same parsers, with every problem printed as "file:line: text" and a
// one-line summary. Nothing is bound, written, rotated or created.

#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "catalogue/packfile.h"
#include "net/addr.h"
#include "net/endpoint.h"
#include "platform/profile.h"
#include "policy/ipaccept.h"
#include "policy/resvfile.h"
#include "tlmd/tlmd.h"
#include "util/keyfile.h"
#include "util/server.h"

namespace tlmd {

const char kUsage[] =
    "Usage: tlmd [--check | --help | --version]\n"
    "\n"
    "tlmd is a network licence server: it grants tokens of the packs of its pack\n"
    "file to clients over UDP (512-byte datagrams).\n"
    "\n"
    "It reads its settings from \"Orva LM.ini\" in the directory named by\n"
    "TLMD_CONFIG_DIR (default /etc/tlmd). Without an option it runs the server\n"
    "in the foreground.\n"
    "\n"
    "Options:\n"
    "  --check    read the INI file, the pack file, the reservation file, the\n"
    "             address patterns and the data directories as start-up would,\n"
    "             print every problem and exit 0 when start-up would succeed,\n"
    "             1 otherwise; binds and writes nothing\n"
    "  --help     print this text\n"
    "  --version  print the release\n"
    "\n"
    "Signals:\n"
    "  SIGHUP          reload\n"
    "  SIGQUIT         stop\n"
    "  SIGTERM, SIGINT end\n"
    "  SIGUSR1         pause\n"
    "  SIGUSR2         continue\n";

namespace {

// One problem found: where (file, or file:line), its text, and whether it
// stops start-up.
struct Finding {
  std::string where;
  std::string text;
  bool error;
};

std::string at_line(const std::string& file, int line) {
  return line > 0 ? file + ":" + std::to_string(line) : file;
}

// The line of the INI file where key is set in the server's section: the
// last one, which is the one read; 0 when none.
int key_line(const std::vector<platform::ProfileEntry>& entries, const char* key) {
  int line = 0;
  for (const platform::ProfileEntry& e : entries) {
    if (strcasecmp(e.section.c_str(), kServiceName) == 0 && strcasecmp(e.key.c_str(), key) == 0)
      line = e.line;
  }
  return line;
}

// Whether the log file could be opened for appending, decided without
// creating it: an existing file must be writable, a new one's directory too.
bool log_file_writable(const std::string& path) {
  if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), W_OK) == 0;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  return access(dir.c_str(), W_OK | X_OK) == 0;
}

struct Check {
  std::vector<Finding> found;
  std::string ini;
  std::vector<platform::ProfileEntry> entries;
  int packs = 0;
  int reservations = 0;
  // Other servers the configuration names: this server is one of a group.
  bool group = false;

  void add(const std::string& where, const std::string& text, bool error) {
    found.push_back({where, text, error});
  }
  // A finding about the value of key in the INI file.
  void setting(const char* key, const std::string& value, const std::string& text, bool error) {
    add(at_line(ini, key_line(entries, key)), std::string(key) + " = \"" + value + "\": " + text,
        error);
  }
};

void check_ini(Check& c) {
  for (const IniWarning& w : ini_warnings()) c.add(at_line(c.ini, w.line), w.text, false);
  read_options([&c](const SettingProblem& p) { c.setting(p.key.c_str(), p.value, p.text, true); });
}

void check_host(Check& c) {
  char host[65];
  net::local_host_name(host, sizeof host);
  server.hostname = host;
  server.my_addr = net::resolve_host(host);
  if (net::addr_is_null(server.my_addr))
    c.add("tlmd", std::string("No network address assigned to \"") + host + "\"", true);
}

void check_log_file(Check& c) {
  if (server.log_file.empty() || log_file_writable(server.log_file)) return;
  c.setting("LogFile", server.log_file, "Can't append to log file \"" + server.log_file + "\".",
            true);
}

void check_patterns(Check& c) {
  if (!server.admin_hosts.empty() &&
      !policy::set_admin_hosts(server.admin_hosts.c_str(), server.my_addr))
    c.setting("AdminHosts", server.admin_hosts,
              "not an address pattern: ignored (only this host is admitted)", false);
  // The items as the data store takes them: ':'-separated, empty ones
  // skipped, relative ones ignored.
  const std::string& dirs = server.data_dirs;
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string item = dirs.substr(at, end - at);
    if (!item.empty() && item[0] != '/')
      c.setting("DataDirs", dirs, item + ": data directory must be absolute", false);
    at = end + 1;
  }
}

// A key file as start-up reads it; missing is for the caller to judge.
util::KeyRead check_key(Check& c, const char* key, const std::string& name) {
  std::string why;
  util::Secret scratch;
  util::KeyRead got =
      util::read_key_file(platform::config_file(name), util::kAuthKeyBytes, true, &scratch, &why);
  if (got != util::KeyRead::kOk && got != util::KeyRead::kMissing) c.setting(key, name, why, true);
  return got;
}

void check_keys(Check& c) {
  const std::string& admin = server.admin_key_file;
  if (admin.empty() || check_key(c, "AdminKeyFile", admin) == util::KeyRead::kMissing) {
    // Built piece by piece: GCC 12 warns falsely (-Wrestrict) of a literal
    // added to a string in a Release build.
    std::string text = "no administration key (AdminKeyFile";
    if (!admin.empty()) text.append(" ").append(platform::config_file(admin));
    text.append(
        "): administration is gated by the sender's address only, which anyone on the network "
        "can forge; make one with \"tlm keygen PATH\"");
    c.add(c.ini, text, false);
  }
  if (!server.group_key_file.empty() &&
      check_key(c, "GroupKeyFile", server.group_key_file) == util::KeyRead::kMissing)
    c.setting("GroupKeyFile", server.group_key_file, "no such file", true);
  if (server.accept_unknown_peers)
    c.setting("AcceptUnknownPeers", "1",
              "a PING from any address makes its sender a peer (up to 64 such entries, each "
              "leaving after 10 minutes of silence), and forged senders count in the group's "
              "total: name every peer in servers= or %SERVER lines and set it to 0",
              false);
}

// Run after the packs and the reservations: whether they name a group.
void check_group(Check& c) {
  if (c.group && server.group_key_file.empty())
    c.add(c.ini,
          "this server is one of a group (a pack's servers= or a %SERVER line names other "
          "hosts) but no GroupKeyFile is set: anyone on the network can forge PINGs from the "
          "group's addresses and move the election or the quorum; set GroupKeyFile to the "
          "same key on every server of the group",
          false);
}

void check_reservations(Check& c) {
  if (server.resource_file.empty()) return;
  const std::string& path = server.resource_file;
  policy::ResvFileCheck r = policy::check_resv_file(path.c_str());
  for (const policy::ResvProblem& p : r.problems)
    c.add(at_line(path, p.line), p.text, p.stops_load);
  if (!r.loaded) c.add(path, "Resource file failure", true);
  c.reservations = r.entries;
  if (r.server_lines > 0) c.group = true;
}

void check_packs(Check& c) {
  if (server.pack_file.empty()) {
    c.add(c.ini, "no PackFile: the server grants nothing", false);
    return;
  }
  const std::string& path = server.pack_file;
  catalogue::PackFileCheck p = catalogue::check_pack_file(path.c_str());
  // Bad lines are skipped at start-up: only a file that cannot be read
  // stops it.
  for (const catalogue::PackFileProblem& q : p.problems)
    c.add(at_line(path, q.line), q.text, !p.opened);
  if (!p.opened) c.add(path, "Pack file failure", true);
  c.packs = p.packs;
  for (const std::string& name : p.servers) {
    net::Addr_t a = net::resolve_host(name.c_str());
    if (!net::addr_is_null(a) && !net::addr_equal(a, server.my_addr)) c.group = true;
  }
}

const char* plural(int n) { return n == 1 ? "" : "s"; }

}  // namespace

int run_check() {
  server.zombie_period = kDefaultZombiePeriod;
  server.init_period = kDefaultInitPeriod;
  Check c;
  c.ini = platform::profile_path();
  c.entries = platform::profile_entries(platform::profile_text());
  check_ini(c);
  check_host(c);
  check_log_file(c);
  check_patterns(c);
  check_keys(c);
  check_reservations(c);
  check_packs(c);
  check_group(c);

  int errors = 0;
  int warnings = 0;
  for (const Finding& f : c.found) {
    std::printf("%s: %s%s\n", f.where.c_str(), f.error ? "" : "warning: ", f.text.c_str());
    (f.error ? errors : warnings)++;
  }
  if (errors > 0) {
    std::printf("tlmd: %d problem%s found (%d error%s, %d warning%s): start-up would fail\n",
                errors + warnings, plural(errors + warnings), errors, plural(errors), warnings,
                plural(warnings));
    return 1;
  }
  std::printf("tlmd: configuration OK%s: %d pack%s, %d reservation entr%s\n",
              warnings > 0 ? (" with " + std::to_string(warnings) + " warning" + plural(warnings) +
                              " (start-up goes on)")
                                 .c_str()
                           : "",
              c.packs, plural(c.packs), c.reservations, c.reservations == 1 ? "y" : "ies");
  return 0;
}

}  // namespace tlmd
