// Process entry, server start-up in its fixed order, the banner and the
// fatal-exit path.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef TLMD_SANITIZE_BUILD
#include <sanitizer/lsan_interface.h>
#endif

#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "catalogue/packfile.h"
#include "clients/clients.h"
#include "datastore/datastore.h"
#include "dispatch/dispatch.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "platform/profile.h"
#include "platform/signals.h"
#include "platform/svcctl.h"
#include "policy/ipaccept.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "tlmd/tlmd.h"
#include "usage/usage.h"
#include "util/clock.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd {

namespace {

constexpr size_t kProgNameMax = 14;
constexpr int kHostNameMax = 64;
constexpr int kExitMessageMax = 127;
// Milliseconds to wait for a server holding the port to answer.
constexpr int kProbeWaitMs = 300;

// The standard error the process started with; -1 until keep_stderr.
int original_stderr = -1;

// How start-up reports the error that ends it: one line on standard error,
// the detailed one said first (explain) or else server_exit's own message.
struct StartReport {
  bool done = false;       // the receive loop is reached: errors are no start-up's
  bool explained = false;  // the line is said
};
StartReport start_report;

void vsay(const char* fmt, va_list ap) {
  int saved = errno;
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string line = std::string("tlmd: ") + text + "\n";
  int fd = original_stderr >= 0 ? original_stderr : STDERR_FILENO;
  if (write(fd, line.data(), line.size()) < 0) {
    // Nowhere left to say it.
  }
  errno = saved;
}

// Says the line for the error that ends start-up, in place of the exit
// message.
void explain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void explain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay(fmt, ap);
  va_end(ap);
  start_report.explained = true;
}

void on_signal(int signo) { server_exit(signo, "Received signal %d", signo); }

void set_progname(const char* arg) {
  char name[kProgNameMax + 1] = "";
  std::snprintf(name, sizeof name, "%s", util::base_name(arg != nullptr ? arg : ""));
  server.progname = util::to_upper(name);
}

// The log has a file of its own: standard error is pointed at /dev/null
// rather than closed, so that descriptor 2 is never reused by a later open
// and written to by mistake.
// A sanitizer build keeps it: its reports go to standard error, where the
// tests read them.
void retire_stderr() {
#ifndef TLMD_SANITIZE_BUILD
  std::fflush(stderr);
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  dup2(fd, STDERR_FILENO);
  close(fd);
#endif
}

// Says why the endpoint could not be opened: for a port in use, whether a
// server answers on it. The line goes to the log as well. Unless a server
// does answer, the exit message why ("... is already running") is put
// right too.
void say_bind_failure(int err, char* why, size_t why_size) {
  char text[160];
  bool running = err == EADDRINUSE && net::server_answers(server.server_port, kProbeWaitMs);
  if (!running)
    std::snprintf(why, why_size, "%s port %d/udp (%s)",
                  err == EADDRINUSE ? "Another program holds" : "Can't bind", server.server_port,
                  std::strerror(err));
  if (err == EADDRINUSE) {
    if (running)
      std::snprintf(text, sizeof text, "port %d/udp is in use: a server is already running on it",
                    server.server_port);
    else
      std::snprintf(text, sizeof text,
                    "port %d/udp is in use by another program (no server answers on it)",
                    server.server_port);
  } else {
    std::snprintf(text, sizeof text, "cannot bind port %d/udp: %s", server.server_port,
                  std::strerror(err));
  }
  logging::log_text("%s", text);
  explain("%s", text);
}

// The stop of a failed reservation file load, as "file:line: text".
void say_resv_failure(const std::vector<policy::ResvProblem>& problems) {
  const char* path = server.resource_file.c_str();
  for (const policy::ResvProblem& p : problems) {
    if (!p.stops_load) continue;
    if (p.line > 0)
      explain("%s:%d: %s: Resource file failure", path, p.line, p.text.c_str());
    else
      explain("%s: %s: Resource file failure", path, p.text.c_str());
    return;
  }
  explain("%s: Resource file failure", path);
}

void choose_port() {
  if (server.port_setting > 0) {
    server.server_port = server.port_setting;
    return;
  }
  int port = net::lookup_service_port(kServiceEntry);
  server.server_port = port > 0 ? port : kDefaultPort;
}

}  // namespace

void keep_stderr() {
  if (original_stderr < 0) original_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay(fmt, ap);
  va_end(ap);
}

int process_entry() {
  server.zombie_period = kDefaultZombiePeriod;
  server.init_period = kDefaultInitPeriod;
  // Read once more by the server thread; problems are echoed only here.
  warn_ini();
  get_options(true);
  // A hand-over that fails ends the process with the error it recorded, not
  // with success.
  if (!platform::start_service_dispatcher(kServiceName, service_main))
    service_error("StartServiceCtrlDispatcher failed.");
  return last_error();
}

namespace {

// Reads the administration and group keys. No administration key file
// leaves administration to the address gate alone; a key file that is there
// but cannot be used, and a group key that is named but cannot be read,
// stop start-up: the site asked for keys, and a server without them would
// accept what it meant to refuse.
void load_keys() {
  if (!util::crypto_ready()) server_exit(-1, "No source of random numbers for the keys");
  std::string why;
  if (!server.admin_key_file.empty()) {
    std::string path = platform::config_file(server.admin_key_file);
    util::KeyRead got =
        util::read_key_file(path, util::kAuthKeyBytes, true, &server.admin_key, &why);
    if (got != util::KeyRead::kOk && got != util::KeyRead::kMissing) {
      explain("%s: AdminKeyFile: %s", platform::profile_path().c_str(), why.c_str());
      server_exit(-1, "Administration key failure");
    }
  }
  if (!server.group_key_file.empty()) {
    std::string path = platform::config_file(server.group_key_file);
    if (util::read_key_file(path, util::kAuthKeyBytes, true, &server.group_key, &why) !=
        util::KeyRead::kOk) {
      explain("%s: GroupKeyFile: %s", platform::profile_path().c_str(), why.c_str());
      server_exit(-1, "Group key failure");
    }
  }
}

}  // namespace

namespace {

// Files the server may have open at once: its socket, the log, the usage
// history's database with its journal files, a pack, reservation or data
// file being read or written, the journal's socket, and room to spare.
constexpr rlim_t kFilesNeeded = 64;

// Says what the server may take and what it lets one host take. The soft
// limit on open files is raised to what the server needs when the hard one
// allows it.
void log_limits() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < kFilesNeeded && files.rlim_max >= kFilesNeeded) {
      files.rlim_cur = kFilesNeeded;
      setrlimit(RLIMIT_NOFILE, &files);
      getrlimit(RLIMIT_NOFILE, &files);
    }
    auto shown = [](rlim_t v) { return v == RLIM_INFINITY ? -1L : static_cast<long>(v); };
    logging::log_text("Open files = %ld at most (hard limit %ld; the server needs %ld)",
                      shown(files.rlim_cur), shown(files.rlim_max),
                      static_cast<long>(kFilesNeeded));
    if (files.rlim_cur < kFilesNeeded)
      say("Open files: the limit is %ld, below the %ld the server needs (raise LimitNOFILE)",
          shown(files.rlim_cur), static_cast<long>(kFilesNeeded));
  }
  logging::log_text(
      "Limits per host = %ld sessions, %ld INITs and PUTDATAs a second (bursts of %ld), %ld "
      "replies a second to datagrams of no session (bursts of %ld); 0 = none",
      server.max_sessions_per_host, server.host_request_rate, server.host_request_burst,
      server.reply_rate, server.reply_burst);
}

}  // namespace

void server_start(int argc, char** argv) {
  connect_layers();
  reset_state();
  logging::log_init();
  set_progname(argc > 0 ? argv[0] : kServiceName);
  get_options();
  redundancy::start_init_period(util::now_seconds());
  load_keys();

  if (net::WINsock() != 0) server_exit(-1, "WINsockinit failed!");
  platform::signals_install(on_signal);

  char host[kHostNameMax + 1];
  net::local_host_name(host, sizeof host);
  server.hostname = host;
  server.my_addr = net::resolve_host(host);
  if (net::addr_is_null(server.my_addr))
    server_exit(-1, "No network address assigned to \"%s\"", host);
  server.localhost_addr = net::resolve_host("localhost");
  if (net::addr_is_null(server.localhost_addr)) server.localhost_addr = net::addr_from(0x7F000001);

  choose_port();
  if (!clients::create_client_table()) server_exit(-1, "Unable to allocate client list");
  server.server_pid = static_cast<unsigned long>(getpid());
  char why[kExitMessageMax + 1];
  if (!net::open_endpoint(why, sizeof why)) {
    say_bind_failure(errno, why, sizeof why);
    server_exit(-1, "%s", why);
  }

  if (logging::log_open("a")) {
    if (!server.log_file.empty()) retire_stderr();
  } else {
    say("%s: LogFile = \"%s\": Can't append to log file", platform::profile_path().c_str(),
        server.log_file.c_str());
  }
  log_banner();
  logging::log_text("Initialization period = %ld seconds", server.init_period);
  log_limits();
  // A bad pattern admits nobody but this host, the safe side of a mistake.
  if (!policy::set_admin_hosts(server.admin_hosts.c_str(), server.my_addr))
    logging::log_text("AdminHosts \"%s\" is not an address pattern: ignored",
                      server.admin_hosts.c_str());

  datastore::set_data_dirs(server.data_dirs.c_str());

  redundancy::add_server(server.hostname.c_str(), nullptr, 0, 0);
  if (!server.resource_file.empty()) {
    std::vector<policy::ResvProblem> problems;
    policy::loadResvFile(server.resource_file.c_str(), policy::resv_file, &problems);
    if (policy::resv_file.status != policy::kResvLoaded) {
      say_resv_failure(problems);
      server_exit(-1, "Resource file failure");
    }
  }
  redundancy::remember_names();
  std::string pack_why;
  bool packs_loaded = catalogue::load_packs(&pack_why);
  redundancy::forget_names();
  if (!packs_loaded) {
    // A file refused by its signature says why; one that cannot be read
    // says so with the system's reason.
    bool refused = pack_why.rfind("signature", 0) == 0 || pack_why.rfind("PackKey", 0) == 0;
    explain("%s: PackFile = \"%s\": Pack file failure: %s%s", platform::profile_path().c_str(),
            server.pack_file.c_str(), refused ? "" : "cannot be read: ", pack_why.c_str());
    server_exit(-1, "Pack file failure");
  }
  redundancy::update_pack_masters();
  // The reservations were read before the packs existed: share them out now,
  // as a reload of the same file would.
  alloc::dole_out();
  alloc::relink_grants();
  // The usage history starts with the packs in force.
  usage::start_usage(server.hostname, kRelease);
  start_report.done = true;
  listen_loop();
}

void server_exit(int status, const char* fmt, ...) {
  char message[kExitMessageMax + 1];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  // An error that ends start-up is said on standard error too, where the
  // log may not be.
  if (!start_report.done && !start_report.explained) explain("%s", message);

  // The replies of the batch in hand (a DIE's among them) leave before
  // anything else is done.
  net::flush_sends();
  service_begin_exit();
  service_error(message);
  logging::log_text("%s. %s Terminated", message, server.progname.c_str());
  logging::log_flush();
  net::close_socket(&server.server_socket);
  net::WINsock_cleanup();
  end_process(status);
}

void end_process(int status) {
  // systemd hears of every way out, not only the service stop.
  platform::notify_stopping();
  // Called on the main thread too, when the service stops: the server
  // thread may be in the middle of a batch, whose replies so far go out.
  net::flush_sends();
  // The usage history's last events reach its database, which is closed.
  usage::stop_usage();
  std::fflush(nullptr);
#ifdef TLMD_SANITIZE_BUILD
  // _exit skips the leak check a sanitizer build runs at exit.
  __lsan_do_leak_check();
#endif
  // The other threads are still running: end without running destructors.
  _exit(status & 0xff);
}

void log_banner() {
  logging::log_text("%s %s started on %s", server.progname.c_str(), kRelease,
                    server.hostname.c_str());
  if (server.debug_flush) logging::log_text("DEBUG mode is on");
  logging::log_text("PID = %lu", server.server_pid);
  logging::log_text("Port = %d", server.server_port);
  logging::log_text("Log file = %s", server.log_file.empty() ? "<none>" : server.log_file.c_str());
  logging::log_text("Resource file = %s",
                    server.resource_file.empty() ? "<none>" : server.resource_file.c_str());
  logging::log_text("Message level = %d", server.verbosity);
  if (server.max_log_size != 0)
    logging::log_text("Max log file size = %ld bytes", server.max_log_size);
  logging::log_flush();
}

}  // namespace tlmd
