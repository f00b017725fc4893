// tlm serve: polls every configured server once a second, one thread and
// one open connection each, and serves what the last polls saw over HTTP:
// the status page, the JSON it reads, the JSON of `tlm status`, and
// Prometheus metrics. HTTP clients only read the snapshots; however many
// there are, each server is asked once a second. The usage history (the
// reports of `tlm report`, from the servers' usage databases) is read by
// the HTTP worker that was asked for it, and kept a few seconds per query.
// The connections are serve_http.cc's: slow clients cost no worker.

#include "serve.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/protocol.h"
#include "report.h"
#include "serve_http.h"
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
constexpr int kHttpWorkers = 8;
// Workers that may be in a usage report at once (running one or waiting for
// another's): the others stay free for the page and the metrics, however
// slow the database.
constexpr int kUsageWorkers = 4;
// How long a usage report is served again to the same query, and how many
// are kept.
constexpr auto kUsageCacheTime = std::chrono::seconds(5);
constexpr size_t kUsageCacheMax = 64;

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

// What the page shows; usage says whether it offers the usage history.
Json page_json(const Shared& sh, bool usage) {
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
          {"features", features},
          {"usage", usage}};
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& one : items) s += (s.empty() ? "" : ",") + one;
  return s;
}

// The usage reports served, each kept for kUsageCacheTime: a page open in
// many tabs costs one report per query and period. The reports run in the
// HTTP workers with no lock held, so that neither the pollers nor the other
// pages wait for the database.
struct UsageCache {
  struct Entry {
    bool ready = false;  // false while a worker runs the report
    Clock::time_point expires;
    int status = 0;
    std::string body;
  };
  std::vector<std::string> dbs;  // the group's databases
  std::mutex mu;
  std::condition_variable done;  // an entry became ready
  std::map<std::string, Entry> entries;
  int workers = 0;  // workers in a usage request now
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The object of an error, as `tlm --json` prints one.
std::string error_text(const std::string& code, const std::string& message) {
  return json_text(Json{{"error", {{"code", code}, {"message", message}}}});
}

// Whether any of dbs is a file: the page offers the history only then.
bool usage_present(const std::vector<std::string>& dbs) {
  struct stat st;
  for (const std::string& db : dbs)
    if (stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  return false;
}

// The report a usage request asks for, from its parameters, which are
// `tlm report`'s options: since and until (parse_report_time), by (hour,
// day, week, month), feature (repeated, or a comma list), user, and utc (1
// or 0). An empty value is no value. False with *error naming the bad
// parameter.
bool usage_query(const httplib::Params& params, int64_t now, ReportQuery* q, std::string* error) {
  static const std::map<std::string, ReportPeriod> periods = {{"hour", ReportPeriod::kHour},
                                                              {"day", ReportPeriod::kDay},
                                                              {"week", ReportPeriod::kWeek},
                                                              {"month", ReportPeriod::kMonth}};
  std::map<std::string, int> seen;
  for (const auto& [key, value] : params) {
    if (key != "feature" && ++seen[key] > 1) {
      *error = "parameter " + key + " given twice";
      return false;
    }
  }
  // Times without a zone are read as utc says.
  if (params.count("utc") != 0) {
    std::string utc = params.find("utc")->second;
    if (utc != "" && utc != "0" && utc != "1") {
      *error = "utc: give 1 or 0, not \"" + utc + "\"";
      return false;
    }
    q->utc = utc == "1";
  }
  for (const auto& [key, value] : params) {
    if (value.empty() || key == "utc") continue;
    if (key == "since" || key == "until") {
      int64_t* t = key == "since" ? &q->since_ms : &q->until_ms;
      if (!parse_report_time(value, q->utc, now, t)) {
        *error = key + ": bad time \"" + value +
                 "\": give YYYY-MM-DD[THH:MM[:SS]][Z|+hh:mm] or a span before now (30m, 24h, 7d, "
                 "2w)";
        return false;
      }
    } else if (key == "by") {
      auto it = periods.find(value);
      if (it == periods.end()) {
        *error = "by: bad period \"" + value + "\": give hour, day, week or month";
        return false;
      }
      q->by = it->second;
    } else if (key == "feature") {
      for (size_t at = 0; at <= value.size();) {
        size_t comma = std::min(value.find(',', at), value.size());
        if (comma > at) q->features.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (key == "user") {
      q->user = value;
    } else {
      *error = "unknown parameter " + key + ": give since, until, by, feature, user or utc";
      return false;
    }
  }
  if (q->since_ms != 0 && q->since_ms >= (q->until_ms != 0 ? q->until_ms : now)) {
    *error = "since: not before until";
    return false;
  }
  return true;
}

// The status and body of one usage report. A report that cannot be had
// (no database, or one that cannot be read) is 503 with the error `tlm
// report --json` prints.
std::pair<int, std::string> run_usage_report(const ReportQuery& q, bool users) {
  if (q.dbs.empty())
    return {503, error_text("cant_read",
                            "no usage database: the server's UsageDB setting is empty (recording "
                            "is off); give --db")};
  Json out;
  std::string error;
  try {
    bool ok = users ? user_report(q, &out, &error) : feature_report(q, &out, &error);
    if (!ok) return {503, error_text("cant_read", error)};
  } catch (const std::exception& e) {
    return {500, error_text("error", e.what())};
  }
  return {200, json_text(out)};
}

// Drops the entries that have expired, then the oldest while there are too
// many. Entries being made stay.
void usage_prune(UsageCache& uc, Clock::time_point now) {
  for (auto it = uc.entries.begin(); it != uc.entries.end();)
    it = it->second.ready && it->second.expires <= now ? uc.entries.erase(it) : std::next(it);
  while (uc.entries.size() > kUsageCacheMax) {
    auto oldest = uc.entries.end();
    for (auto it = uc.entries.begin(); it != uc.entries.end(); ++it)
      if (it->second.ready &&
          (oldest == uc.entries.end() || it->second.expires < oldest->second.expires))
        oldest = it;
    if (oldest == uc.entries.end()) break;
    uc.entries.erase(oldest);
  }
}

// GET /api/v1/usage and /api/v1/usage/users: the object `tlm report --json`
// (or `tlm report users --json`) prints for the query. The same query
// within kUsageCacheTime is answered from the cache; one asked while
// another worker makes its report waits for that one.
void usage_handler(UsageCache& uc, bool users, const httplib::Request& req,
                   httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  ReportQuery q;
  std::string error;
  if (!usage_query(req.params, now_ms(), &q, &error)) {
    res.status = 400;
    res.set_content(error_text("usage", error), "application/json");
    return;
  }
  q.dbs = uc.dbs;
  std::string key = users ? "users" : "features";
  for (const auto& [k, v] : req.params) key += "&" + k + "=" + v;

  std::unique_lock lock(uc.mu);
  if (uc.workers >= kUsageWorkers) {
    res.status = 503;
    res.set_header("Retry-After", "1");
    res.set_content(error_text("busy", "usage reports are busy; ask again in a second"),
                    "application/json");
    return;
  }
  ++uc.workers;
  for (;;) {
    auto it = uc.entries.find(key);
    if (it == uc.entries.end()) break;
    if (!it->second.ready) {
      uc.done.wait(lock);
      continue;
    }
    if (it->second.expires <= Clock::now()) break;
    res.status = it->second.status;
    res.set_content(it->second.body, "application/json");
    --uc.workers;
    return;
  }
  uc.entries[key] = {};
  lock.unlock();
  auto [status, body] = run_usage_report(q, users);
  lock.lock();
  usage_prune(uc, Clock::now());
  uc.entries[key] = {true, Clock::now() + kUsageCacheTime, status, body};
  --uc.workers;
  lock.unlock();
  uc.done.notify_all();
  res.status = status;
  res.set_content(body, "application/json");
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
// tags that load them, so that it is one response; and the texts of the
// two inline elements, which the Content-Security-Policy allows by hash.
struct Page {
  std::string html, style, script;
};

Page page() {
  Page p{kStatusHtml, std::string("\n") + kStatusCss, std::string("\n") + kStatusJs};
  auto inline_file = [&](const std::string& tag, const std::string& open, const std::string& body,
                         const std::string& close) {
    size_t at = p.html.find(tag);
    if (at != std::string::npos) p.html.replace(at, tag.size(), open + body + close);
  };
  inline_file("<link rel=\"stylesheet\" href=\"status.css\">", "<style>", p.style, "</style>");
  inline_file("<script src=\"status.js\"></script>", "<script>", p.script, "</script>");
  return p;
}

// The policy's source that allows the inline element whose content is
// text: its SHA-256.
std::string csp_hash(const std::string& text) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The headers of every answer: the page runs its own script and style and
// nothing else, talks to this server only, is framed by none, and no
// answer is read as another type than the one it says.
httplib::Headers security_headers(const Page& p) {
  std::string csp = "default-src 'self'; script-src " + csp_hash(p.script) + "; style-src " +
                    csp_hash(p.style) +
                    "; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
                    "form-action 'none'; frame-ancestors 'none'";
  return {{"Content-Security-Policy", csp},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Referrer-Policy", "no-referrer"}};
}

// With an auth file, every request (to an unknown path too) needs one of
// its credentials. While too many password checks run, a request that
// needs one more is told 503, to ask again.
void require_auth(HttpRoutes& svr, AuthCheck& auth) {
  std::vector<std::string> challenges = auth_challenges(auth.file);
  svr.set_pre_routing_handler(
      [&auth, challenges](const httplib::Request& req, httplib::Response& res) {
        AuthResult r = auth_check(auth, req.get_header_value("Authorization"));
        if (r == AuthResult::kOk) return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("Cache-Control", "no-store");
        if (r == AuthResult::kBusy) {
          res.status = 503;
          res.set_header("Retry-After", "1");
          res.set_content("busy checking passwords: ask again in a second\n", "text/plain");
        } else {
          res.status = 401;
          for (const std::string& c : challenges) res.headers.emplace("WWW-Authenticate", c);
          res.set_content("credentials needed\n", "text/plain");
        }
        return httplib::Server::HandlerResponse::Handled;
      });
}

void routes(HttpRoutes& svr, Shared& sh, UsageCache& uc, const std::string& given) {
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
  svr.Get("/api/v1/page", [&sh, &uc](const httplib::Request&, httplib::Response& res) {
    bool usage = usage_present(uc.dbs);
    std::string text;
    {
      std::lock_guard lock(sh.mu);
      text = page_json(sh, usage).dump() + "\n";
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(text, "application/json");
  });
  svr.Get("/api/v1/usage", [&uc](const httplib::Request& req, httplib::Response& res) {
    usage_handler(uc, false, req, res);
  });
  svr.Get("/api/v1/usage/users", [&uc](const httplib::Request& req, httplib::Response& res) {
    usage_handler(uc, true, req, res);
  });
  Page p = page();
  svr.set_headers(security_headers(p));
  svr.Get("/", [html = p.html](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
  // Unknown paths and methods: a short text rather than an empty body.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    res.set_content(res.status == 404 ? "not found\n" : "request not served\n", "text/plain");
  });
}

// Waits for SIGINT or SIGTERM (blocked in every thread), then stops the
// pollers and the HTTP front.
void signal_loop(Shared& sh, HttpFront& front) {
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
  http_stop(front);
}

// One line of stdin, without its end; on a terminal asked for with prompt
// and not echoed.
bool read_secret(const char* prompt, std::string* out) {
  termios saved{};
  bool tty = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, *out));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return ok;
}

// tlm serve --hash-password USER: the auth file line of the password on
// stdin (asked twice on a terminal).
int hash_password(const Globals& g, const std::string& user) {
  std::string password, again, line, error;
  bool got = read_secret("Password: ", &password);
  if (got && isatty(STDIN_FILENO) != 0) {
    got = read_secret("Password again: ", &again);
    if (got && again != password) {
      sodium_memzero(password.data(), password.size());
      sodium_memzero(again.data(), again.size());
      return fail(g, kExitUsage, "usage", "--hash-password: the two passwords differ");
    }
  }
  bool ok = got && !password.empty() && auth_basic_line(user, password, &line, &error);
  sodium_memzero(password.data(), password.size());
  sodium_memzero(again.data(), again.size());
  if (!got || password.empty())
    return fail(g, kExitUsage, "usage", "--hash-password: give the password on stdin");
  if (!ok) return fail(g, kExitUsage, "usage", "--hash-password: " + error);
  std::printf("%s\n", line.c_str());
  return kExitOk;
}

}  // namespace

int cmd_serve(const Globals& g, const ServeArgs& a) {
  if (!a.hash_user.empty()) return hash_password(g, a.hash_user);
  std::string host;
  int port = 0;
  if (!parse_listen(a.listen, &host, &port))
    return fail(
        g, kExitUsage, "usage",
        "--listen: bad address \"" + a.listen + "\": give ADDR:PORT with a port 1 to 65535");
  if (a.tls_cert.empty() != a.tls_key.empty())
    return fail(g, kExitUsage, "usage", "--tls-cert and --tls-key: give both or neither");
  bool tls = !a.tls_cert.empty();

  AuthCheck auth;
  bool need_auth = !a.auth_file.empty();
  if (need_auth) {
    AuthFile file;
    std::string error;
    if (!read_auth_file(a.auth_file, &file, &error))
      return fail(g, kExitRefused, "refused", "tlm serve: --auth-file " + error);
    auth_init(auth, std::move(file));
  }

  // Blocked before any thread starts, so that every thread inherits the
  // mask and only the signal thread takes them. A client that hangs up
  // mid-reply must not end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  HttpLimits limits;
  limits.workers = kHttpWorkers;
  limits.max_per_client = static_cast<size_t>(a.max_per_client);
  std::string error;
  HttpFrontPtr front = http_bind(host, port, limits, &error);
  if (!front)
    return fail(g, kExitRefused, "refused",
                "tlm serve: cannot listen on " + a.listen + ": " + error);
  if (tls && !http_use_tls(*front, a.tls_cert, a.tls_key, &error))
    return fail(g, kExitRefused, "refused", "tlm serve: --tls-cert, --tls-key: " + error);

  HttpRoutes svr;
  svr.set_payload_max_length(limits.max_body_bytes);
  if (need_auth) require_auth(svr, auth);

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
  UsageCache uc;
  uc.dbs = a.dbs.empty() ? default_usage_dbs() : a.dbs;
  routes(svr, sh, uc, given);

  std::vector<std::thread> pollers;
  for (size_t i = 0; i < servers.size(); ++i) pollers.emplace_back(poll_loop, std::ref(sh), i);
  std::thread signals(signal_loop, std::ref(sh), std::ref(*front));

  if (uc.dbs.empty())
    std::fprintf(stderr, "tlm serve: no usage database found: the page shows no history\n");
  else
    std::fprintf(stderr, "tlm serve: usage history from %s\n", joined(uc.dbs).c_str());
  if (!http_loopback(*front) && !need_auth)
    std::fprintf(stderr,
                 "tlm serve: warning: %s is reachable from other hosts and --auth-file is not "
                 "given: anyone who reaches it sees every server's features, users and usage\n",
                 a.listen.c_str());
  else if (!http_loopback(*front) && !tls)
    std::fprintf(stderr,
                 "tlm serve: warning: %s is reachable from other hosts without --tls-cert: the "
                 "credentials cross the network in clear\n",
                 a.listen.c_str());
  std::fprintf(stderr, "tlm serve: listening on %s://%s/\n", tls ? "https" : "http",
               a.listen.c_str());
  std::fflush(stderr);
  bool ok = http_run(*front, svr);
  // The front ended without a signal: wake the signal thread with one of
  // its own.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  for (std::thread& t : pollers) t.join();
  return ok ? kExitOk : kExitRefused;
}

}  // namespace tlmd::tool
