// tlm serve: polls every configured server once a second, one thread and
// one open connection each, and serves what the last polls saw over HTTP:
// the status page, the JSON it reads, the JSON of `tlm status`, and
// Prometheus metrics. HTTP clients only read the snapshots; however many
// there are, each server is asked once a second.

#include "serve.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/protocol.h"
#include "tool.h"

namespace tlmd::tool {

// The page's three files, embedded at build time (serve_web.cc, generated).
extern const char kStatusHtml[];
extern const char kStatusCss[];
extern const char kStatusJs[];

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollTimeoutMs = 500;
constexpr int kPollTries = 2;
constexpr int kHttpThreads = 4;

// What the pollers and the HTTP handlers share. The pollers replace their
// server's snapshot and extend its history under mu; handlers read them
// under mu.
struct Shared {
  std::mutex mu;
  std::condition_variable wake;  // stopping was set
  bool stopping = false;
  std::vector<ServerSnapshot> snaps;  // one per configured server, in order
  std::vector<History> history;       // the same order
  int refresh_secs = 2;
};

long now_secs() { return static_cast<long>(std::time(nullptr)); }

// server as HOST:PORT: the default port added when it names none.
std::string with_port(std::string server) {
  if (server.find(':') == std::string::npos) {
    // Appended piece by piece: GCC 12 at -O3 warns of an overlapping copy
    // (-Wrestrict) inside operator+(const char*, std::string&&), though
    // there is none.
    server += ':';
    server += std::to_string(tlm::default_port());
  }
  return server;
}

// The servers to poll, each as HOST:PORT: every one a connection would try.
std::vector<std::string> configured_servers(const Globals& g) {
  std::vector<std::string> items = tlm::server_items(g.servers);
  for (std::string& s : items) s = with_port(s);
  return items;
}

// ADDR:PORT, or [ADDR]:PORT for an IPv6 address, with a port 1 to 65535.
bool parse_listen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = std::stoi(p);
  *host = h;
  return *port >= 1 && *port <= 65535;
}

// One poll over an open connection: STATS, the features, every pack, and
// the holders of each feature.
bool poll_once(tlm::Connection& conn, ServerSnapshot* snap) {
  if (conn.stats(&snap->stats) != tlm::kOk) return false;
  std::vector<tlm::FeatureRecord> features, packs;
  if (conn.features(&features) != tlm::kOk || conn.packs("", &packs) != tlm::kOk) return false;
  snap->features.clear();
  for (FeatureWithPacks& f : with_packs(features, packs)) {
    FeatureSnapshot fs{f.feature, f.packs, {}};
    if (conn.users(f.feature.feature, &fs.users) != tlm::kOk) return false;
    snap->features.push_back(std::move(fs));
  }
  snap->address = conn.server();
  return true;
}

// Opens a connection to server alone, and learns its host name.
std::unique_ptr<tlm::Connection> connect(const std::string& server, std::string* name) {
  tlm::Options o;
  o.servers = {server};
  o.timeout_ms = kPollTimeoutMs;
  o.tries = kPollTries;
  o.keepalive_thread = false;  // the polls keep the session alive
  o.max_wait_secs = 0;         // a server in its initialization period is not waited for
  auto conn = std::make_unique<tlm::Connection>(o);
  tlm::WhereInfo w;
  if (conn->open() != tlm::kOk || conn->where("", &w) != tlm::kOk) return nullptr;
  *name = w.server;
  return conn;
}

// The poller of the server at index i: a poll a second until stopping. The
// connection is opened again after any failed request; it is closed (BYE)
// when the loop ends.
void poll_loop(Shared& sh, size_t i) {
  std::string server;
  {
    std::lock_guard lock(sh.mu);
    server = sh.snaps[i].server;
  }
  std::unique_ptr<tlm::Connection> conn;
  std::string name;
  Clock::time_point next = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(sh.mu);
      if (sh.wake.wait_until(lock, next, [&] { return sh.stopping; })) break;
    }
    next += std::chrono::seconds(1);
    ServerSnapshot snap;
    snap.server = server;
    if (!conn) conn = connect(server, &name);
    bool ok = conn && poll_once(*conn, &snap);
    snap.up = ok;
    long now = now_secs();
    {
      std::lock_guard lock(sh.mu);
      ServerSnapshot& cur = sh.snaps[i];
      if (ok) {
        snap.polled = now;
        snap.name = name;
        cur = std::move(snap);
        history_add(&sh.history[i], cur, now);
      } else {
        // Unreachable: nothing of it is shown but when it was last seen.
        cur.up = false;
        cur.stats = {};
        cur.features.clear();
        history_trim(&sh.history[i], now);
      }
    }
    if (!ok) conn.reset();
    // A poll that took longer than its second is followed at once, not by
    // a burst to catch up.
    if (next < Clock::now()) next = Clock::now();
  }
}

// Every field of j after the schema field, as print_json writes it.
std::string json_text(const Json& j) {
  Json out = {{"schema", kJsonSchema}};
  for (const auto& [key, value] : j.items()) out[key] = value;
  return out.dump(2) + "\n";
}

// The error object `tlm --json` prints when none of servers answers.
std::string no_server_text(const std::string& servers) {
  int code = tlm::kServerDown;
  Json e = {{"code", "server_down"},
            {"message", tlm::status_text(nullptr, servers.c_str(), nullptr, code)},
            {"status", code}};
  return json_text(Json{{"error", e}});
}

// The index of the server whose features are shown: the first master that
// is up, else the first server up; -1 when none is up.
int shown_index(const std::vector<ServerSnapshot>& snaps) {
  for (size_t i = 0; i < snaps.size(); ++i)
    if (snaps[i].up && snaps[i].stats.master == net::kMasterHere) return static_cast<int>(i);
  for (size_t i = 0; i < snaps.size(); ++i)
    if (snaps[i].up) return static_cast<int>(i);
  return -1;
}

Json role_json(const ServerSnapshot& s) {
  if (!s.up) return nullptr;
  char m = s.stats.master;
  if (m != net::kMasterHere && m != net::kMasterOther && m != net::kMasterNone) return nullptr;
  return role_text(m);
}

const tlm::FeatureStats* feature_stats(const ServerSnapshot& s, const std::string& feature) {
  for (const tlm::FeatureStats& f : s.stats.features)
    if (f.feature == feature) return &f;
  return nullptr;
}

Json feature_page_json(const FeatureSnapshot& f, const ServerSnapshot& s, const History& h,
                       long now) {
  const tlm::FeatureRecord& r = f.counts;
  const tlm::FeatureStats* st = feature_stats(s, r.feature);
  Json holders = Json::array();
  for (const tlm::UserRecord& u : f.users) {
    holders.push_back({{"user", u.user},
                       {"host", u.host},
                       {"tokens", u.tokens},
                       {"since", optional_json(u.since)},
                       {"cid", u.cid},
                       {"state", holder_state_text(u.state)}});
  }
  Json history = Json::array();
  uint64_t denials = 0;
  auto it = h.features.find(r.feature);
  if (it != h.features.end()) {
    denials = denials_last_hour(it->second, now);
    for (const auto& [t, n] : chart_points(it->second, now)) history.push_back({t, n});
  }
  return {{"feature", r.feature},
          {"total", count_json(r.licenses)},
          {"in_use", r.in_use_reserved + r.in_use_free},
          {"reserved", r.reserved_total},
          {"queued", st != nullptr ? st->queue_now : 0},
          {"denials_last_hour", denials},
          {"holders", holders},
          {"history", history}};
}

Json page_json(const Shared& sh) {
  long now = now_secs();
  Json servers = Json::array();
  for (const ServerSnapshot& s : sh.snaps) {
    servers.push_back({{"server", s.server},
                       {"up", s.up},
                       {"role", role_json(s)},
                       {"name", s.up ? text_json(s.name) : Json(nullptr)},
                       {"peers", s.stats.peers},
                       {"peers_up", s.stats.peers_up},
                       {"polled", optional_json(s.polled)}});
  }
  int shown = shown_index(sh.snaps);
  Json features = Json::array();
  if (shown >= 0) {
    const ServerSnapshot& s = sh.snaps[shown];
    for (const FeatureSnapshot& f : s.features)
      features.push_back(feature_page_json(f, s, sh.history[shown], now));
  }
  return {{"schema", kJsonSchema},
          {"refresh_secs", sh.refresh_secs},
          {"now", now},
          {"servers", servers},
          {"shown", shown >= 0 ? Json(sh.snaps[shown].server) : Json(nullptr)},
          {"features", features}};
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& one : items) s += (s.empty() ? "" : ",") + one;
  return s;
}

// GET /api/v1/status[?server=HOST:PORT].
void status_handler(Shared& sh, const std::string& given, const httplib::Request& req,
                    httplib::Response& res) {
  std::lock_guard lock(sh.mu);
  int index = -1;
  if (req.has_param("server")) {
    std::string want = req.get_param_value("server");
    want = with_port(want);
    for (size_t i = 0; i < sh.snaps.size(); ++i)
      if (sh.snaps[i].server == want) index = static_cast<int>(i);
    if (index < 0) {
      res.status = 404;
      res.set_content("not a configured server\n", "text/plain");
      return;
    }
    if (!sh.snaps[index].up) {
      res.status = 503;
      res.set_content(no_server_text(want), "application/json");
      return;
    }
  } else {
    index = shown_index(sh.snaps);
    if (index < 0) {
      res.status = 503;
      res.set_content(no_server_text(given), "application/json");
      return;
    }
  }
  const ServerSnapshot& s = sh.snaps[index];
  std::vector<FeatureWithPacks> all;
  for (const FeatureSnapshot& f : s.features) all.push_back({f.counts, f.packs});
  res.set_content(json_text(status_json(all, s.address)), "application/json");
}

// The page with its style sheet and script put inline in place of the
// tags that load them, so that it is one response.
std::string page_html() {
  std::string html = kStatusHtml;
  auto inline_file = [&](const std::string& tag, const std::string& open, const char* body,
                         const std::string& close) {
    size_t at = html.find(tag);
    if (at != std::string::npos) html.replace(at, tag.size(), open + body + close);
  };
  inline_file("<link rel=\"stylesheet\" href=\"status.css\">", "<style>\n", kStatusCss, "</style>");
  inline_file("<script src=\"status.js\"></script>", "<script>\n", kStatusJs, "</script>");
  return html;
}

void routes(httplib::Server& svr, Shared& sh, const std::string& given) {
  svr.Get("/metrics", [&sh](const httplib::Request&, httplib::Response& res) {
    std::string text;
    {
      std::lock_guard lock(sh.mu);
      text = metrics_text(sh.snaps);
    }
    res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
  });
  svr.Get("/api/v1/status", [&sh, given](const httplib::Request& req, httplib::Response& res) {
    status_handler(sh, given, req, res);
  });
  svr.Get("/api/v1/page", [&sh](const httplib::Request&, httplib::Response& res) {
    std::string text;
    {
      std::lock_guard lock(sh.mu);
      text = page_json(sh).dump() + "\n";
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(text, "application/json");
  });
  std::string html = page_html();
  svr.Get("/", [html](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
  // Unknown paths and methods: a short text rather than an empty body.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    res.set_content(res.status == 404 ? "not found\n" : "request not served\n", "text/plain");
  });
}

// Waits for SIGINT or SIGTERM (blocked in every thread), then stops the
// pollers and the HTTP server.
void signal_loop(Shared& sh, httplib::Server& svr, const std::atomic<bool>& listen_ended) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  {
    std::lock_guard lock(sh.mu);
    sh.stopping = true;
  }
  sh.wake.notify_all();
  // stop() does nothing before the server has begun to listen.
  while (!svr.is_running() && !listen_ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  svr.stop();
}

}  // namespace

int cmd_serve(const Globals& g, const ServeArgs& a) {
  std::string host;
  int port = 0;
  if (!parse_listen(a.listen, &host, &port))
    return fail(
        g, kExitUsage, "usage",
        "--listen: bad address \"" + a.listen + "\": give ADDR:PORT with a port 1 to 65535");

  // Blocked before any thread starts, so that every thread inherits the
  // mask and only the signal thread takes them. A client that hangs up
  // mid-reply must not end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  // Few threads, and one request per connection: a browser tab's kept-alive
  // connection would otherwise hold a thread between its refreshes. A
  // client that sends nothing holds a thread for two seconds at most.
  svr.set_keep_alive_max_count(1);
  svr.set_keep_alive_timeout(2);  // the wait for a request's first byte
  svr.set_read_timeout(2);
  svr.set_write_timeout(2);
  svr.set_payload_max_length(64 * 1024);
  // SO_REUSEADDR alone, not httplib's SO_REUSEPORT: a second tlm serve on
  // the same port must fail to bind rather than share it.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!svr.bind_to_port(host, port)) {
    return fail(g, kExitRefused, "refused", "tlm serve: cannot listen on " + a.listen);
  }

  Shared sh;
  sh.refresh_secs = a.interval_secs;
  std::vector<std::string> servers = configured_servers(g);
  for (const std::string& s : servers) {
    ServerSnapshot snap;
    snap.server = s;
    sh.snaps.push_back(snap);
  }
  sh.history.resize(servers.size());
  std::string given = g.servers.empty() ? joined(servers) : joined(g.servers);
  routes(svr, sh, given);

  std::vector<std::thread> pollers;
  for (size_t i = 0; i < servers.size(); ++i) pollers.emplace_back(poll_loop, std::ref(sh), i);
  std::atomic<bool> listen_ended{false};
  std::thread signals(signal_loop, std::ref(sh), std::ref(svr), std::cref(listen_ended));

  std::fprintf(stderr, "tlm serve: listening on http://%s/\n", a.listen.c_str());
  std::fflush(stderr);
  bool ok = svr.listen_after_bind();
  listen_ended = true;
  // Listening ended without a signal: wake the signal thread with one of
  // its own.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  for (std::thread& t : pollers) t.join();
  return ok ? kExitOk : kExitRefused;
}

}  // namespace tlmd::tool
