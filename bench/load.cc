// The load generator of the benchmark. It speaks the session protocol
// (INIT, ALIVE, GETLICENSE, RETURN, BYE) to tlmd on the loopback address,
// checks every reply, and speaks the same traffic to the echo baseline,
// where only the length and the sequence number are checked.
//
// Each simulated client has its own process id, handle and connected UDP
// socket (the idle clients of `scale` share a pool of sockets, one request
// at a time on each), and at most one request outstanding. A new request
// never carries the sequence number of the reply the server keeps for the
// client; a request whose reply is late is sent again unchanged. Worker
// threads deal out the outstanding requests and wait with epoll.
//
// With --ref-port the workload runs against both servers in short slices,
// alternating in ABBA order, so that both see the same drifts of the
// machine; ratios are medians over the slice pairs. Results are RESULT lines
// of key=value words on standard output, for run.sh to put into tables;
// wrong replies are described on standard error.
//
//   load run    --port P [--ref-port Q] [options]   one workload
//   load scale  --port P [--ref-port Q] [options]   cost against registered clients
//   load probe  --port P [--wait S] [--since NS]    wait until the port answers
//   load free-port [N]                              N free UDP ports
//
// Exit status: 0 every reply checked out, 1 wrong or missing replies, 2 a
// usage or set-up error.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"

namespace tlmd::bench {
namespace {

// ---------------------------------------------------------------------------
// Settings.

enum class Workload { kCycle, kAlive, kSession, kEcho };

struct WorkloadName {
  Workload workload;
  const char* name;
};
constexpr WorkloadName kWorkloadNames[] = {
    {Workload::kCycle, "cycle"},
    {Workload::kAlive, "alive"},
    {Workload::kSession, "session"},
    {Workload::kEcho, "echo"},
};

// Byte 4 of the raw echo traffic: no request code the server knows.
constexpr char kRawCode = 'E';
// At most this many wrong replies are described.
constexpr int kMaxReports = 8;
// The idle clients of `scale` share at most this many sockets.
constexpr int kMaxIdleSockets = 512;
// A retried INIT registers a second session, so registration waits this
// long before it sends one again.
constexpr int kInitTimeoutMs = 1000;
constexpr int kMaxClients = 65000;

struct Options {
  int port = 0;
  int ref_port = 0;
  int server_pid = 0;
  int ref_pid = 0;
  Workload workload = Workload::kCycle;
  int clients = 0;  // 0: as many as outstanding requests
  int concurrency = 32;
  int threads = 4;
  double duration = 2;  // measured seconds per server (per level in `scale`)
  double warmup = 0.3;
  double settle = 0.02;  // traffic before a slice is counted
  int slices = 16;
  int timeout_ms = 200;
  int retries = 8;
  std::string feature = "bench";
  bool lenient = false;       // the target is an echo
  bool expect_grant = false;  // a refused GETLICENSE is wrong
  std::vector<int> levels{10, 1000, 10000};
  int active = 16;
  double keepalive = 60;
  double wait = 5;      // probe
  long long since = 0;  // probe: wall-clock ns the wait is counted from
};

Options opt;

// ---------------------------------------------------------------------------
// Clocks and the other process's figures.

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// CPU time of all threads of pid in ns, from their schedstat; -1 when it
// cannot be read.
int64_t process_cpu_ns(int pid) {
  if (pid <= 0) return -1;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t sum = 0;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long run = 0;
    if (std::fscanf(f, "%llu", &run) == 1) {
      sum += static_cast<int64_t>(run);
      any = true;
    }
    std::fclose(f);
  }
  closedir(d);
  return any ? sum : -1;
}

// The resident set of pid in kB, or -1.
long resident_kb(int pid) {
  if (pid <= 0) return -1;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// ---------------------------------------------------------------------------
// Clients, sockets and tallies.

struct Client {
  uint32_t index = 0;
  uint32_t pid = 0;
  uint16_t handle = 0;
  int cid = 0;
  unsigned char seq = 0;       // of the last request sent
  unsigned char kept_seq = 0;  // of the reply the server keeps for this client
  int step = 0;                // where the session workload is
  bool registered = false;
  bool holding = false;
  uint32_t given_up = 0;  // the serial of the phase that gave up on this client
  uint64_t last_heard = 0;
};

enum Role : int { kActive = 1, kIdle = 2 };

// A connected socket and the request outstanding on it.
struct Link {
  int fd = -1;
  int target = 0;  // 0 the server under test, 1 the reference
  int role = kActive;
  bool lenient = false;
  std::vector<Client*> clients;
  size_t cursor = 0;
  Client* client = nullptr;  // whose request is outstanding
  char code = 0;
  int tries = 0;
  uint64_t first_sent = 0, last_sent = 0;
  size_t slot = 0;  // index in the worker's list of outstanding requests
  net::Packet_t tx{};
};

struct Tally {
  uint64_t ok = 0, bad = 0, failed = 0, late = 0, resent = 0, inits = 0;
  std::vector<uint32_t> latency_ns;      // every good reply
  std::vector<uint32_t> get_latency_ns;  // good GETLICENSE replies

  void add(const Tally& o) {
    ok += o.ok;
    bad += o.bad;
    failed += o.failed;
    late += o.late;
    resent += o.resent;
    inits += o.inits;
    latency_ns.insert(latency_ns.end(), o.latency_ns.begin(), o.latency_ns.end());
    get_latency_ns.insert(get_latency_ns.end(), o.get_latency_ns.begin(), o.get_latency_ns.end());
  }
  bool errors() const { return bad > 0 || failed > 0; }
};

enum class Stage { kRegister, kSweep, kRun, kTeardown };

struct Phase {
  Stage stage = Stage::kRun;
  int roles = kActive;
  int target = 0;
  Workload workload = Workload::kCycle;
  uint64_t sweep_age_ns = 0;
  uint32_t serial = 0;
};

struct Worker {
  int epfd = -1;
  std::vector<Link*> links;
  int max_outstanding = 1;
  std::vector<Link*> outstanding;
  std::deque<Link*> ready;
  Tally phase, window;
};

struct Target {
  sockaddr_in addr{};
  int pid = 0;
  bool lenient = false;
};

// Everything the generator owns.
struct Bench {
  Target targets[2];
  int ntargets = 1;
  std::vector<std::unique_ptr<Worker>> workers;
  std::deque<Client> clients;
  std::vector<std::unique_ptr<Link>> links;
  std::vector<Link*> idle_links;
  int idle_clients = 0;
  uint32_t serial = 0;
  uint32_t pid_base = 0;
};

std::atomic<bool> g_stop{false};
std::atomic<bool> g_measuring{false};
std::atomic<int> g_reports{0};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "load: %s\n", what.c_str());
  std::exit(2);
}

bool in_phase(const Link& l, const Phase& ph) {
  return (l.role & ph.roles) != 0 && l.target == ph.target;
}

// ---------------------------------------------------------------------------
// Requests.

// The request a client sends next in the phase, or 0 when it has none.
char next_code(const Client& c, const Phase& ph, uint64_t now) {
  if (c.given_up == ph.serial) return 0;
  switch (ph.stage) {
    case Stage::kRegister:
      return c.registered ? 0 : net::kInit;
    case Stage::kSweep:
      return c.registered && now - c.last_heard >= ph.sweep_age_ns ? net::kAlive : 0;
    case Stage::kTeardown:
      return c.holding ? net::kReturn : c.registered ? net::kBye : 0;
    case Stage::kRun:
      break;
  }
  if (g_stop.load(std::memory_order_relaxed)) return 0;
  if (ph.workload == Workload::kEcho) return kRawCode;
  if (!c.registered) return net::kInit;
  switch (ph.workload) {
    case Workload::kAlive:
      return net::kAlive;
    case Workload::kCycle:
      return c.holding ? net::kReturn : net::kGetLicense;
    case Workload::kSession:
      if (c.step == 1) return net::kGetLicense;
      if (c.step == 2) return net::kAlive;
      if (c.step == 3 && c.holding) return net::kReturn;
      return net::kBye;
    case Workload::kEcho:
      break;
  }
  return 0;
}

// The next sequence number: 1..255, never the last one sent, never the one
// of the reply the server keeps (a request with it only fetches that reply).
unsigned char next_seq(const Client& c) {
  unsigned char s = c.seq;
  do {
    s = static_cast<unsigned char>(s == 255 ? 1 : s + 1);
  } while (s == c.seq || s == c.kept_seq);
  return s;
}

void build_request(net::Packet_t& p, const Client& c, char code, bool with_feature) {
  std::memset(p.b, 0, sizeof p.b);
  p.b[net::kOffVersion] = net::kVersionCurrent;
  p.b[net::kOffSequence] = c.seq;
  p.b[net::kOffCode] = static_cast<unsigned char>(code);
  net::le_put(p.b + net::kOffHandle, c.handle, net::kLenHandle);
  if (with_feature) net::field_put(p.b + net::kOffFeature, opt.feature.c_str(), net::kLenFeature);
  net::field_put(p.b + net::kOffUser, "bench", net::kLenUser);
  net::field_put(p.b + net::kOffHost, "loadgen", net::kLenHost);
  if (code != net::kInit) net::hex_put(p.b + net::kOffCid, c.cid, net::kLenCid);
  net::hex_put(p.b + net::kOffPid, c.pid, net::kLenPid);
  net::field_put(p.b + net::kOffDisplay, "bench", net::kLenDisplay);
  // GETLICENSE: flags 0 asks for one token and refuses when none is free;
  // RETURN: argument 0 gives back the whole slot.
}

void count(Worker& w, uint64_t Tally::*field) {
  ++(w.phase.*field);
  if (g_measuring.load(std::memory_order_relaxed)) ++(w.window.*field);
}

void send_current(const Link& l) {
  // A send that fails is a lost datagram: the timeout sends it again.
  (void)send(l.fd, l.tx.b, sizeof l.tx.b, 0);
}

// Starts the next request on the link, if any of its clients has one.
void issue(Worker& w, Link& l, const Phase& ph) {
  const uint64_t now = now_ns();
  for (; l.cursor < l.clients.size(); ++l.cursor) {
    Client& c = *l.clients[l.cursor];
    char code = next_code(c, ph, now);
    if (code == 0) continue;
    c.seq = next_seq(c);
    bool with_feature =
        code == net::kGetLicense || code == net::kReturn ||
        (code == net::kInit && ph.stage == Stage::kRun && ph.workload == Workload::kSession);
    build_request(l.tx, c, code, with_feature);
    l.client = &c;
    l.code = code;
    l.tries = 0;
    l.first_sent = l.last_sent = now;
    l.slot = w.outstanding.size();
    w.outstanding.push_back(&l);
    send_current(l);
    return;
  }
}

void finish(Worker& w, Link& l) {
  Link* last = w.outstanding.back();
  w.outstanding[l.slot] = last;
  last->slot = l.slot;
  w.outstanding.pop_back();
  l.client = nullptr;
  w.ready.push_back(&l);
}

char printable(unsigned char c) { return c >= 32 && c < 127 ? static_cast<char>(c) : '?'; }

void report(const char* what, const Link& l, const unsigned char* reply) {
  if (g_reports.fetch_add(1) >= kMaxReports) return;
  const Client& c = *l.client;
  if (reply == nullptr) {
    std::fprintf(stderr, "load: %s: request '%c' seq %u cid %x pid %x\n", what, l.code, c.seq,
                 c.cid, c.pid);
    return;
  }
  std::fprintf(stderr,
               "load: %s: request '%c' seq %u cid %x pid %x: reply status '%c' (0x%02x), "
               "code '%c', seq %u\n",
               what, l.code, c.seq, c.cid, c.pid, printable(reply[net::kOffCode]),
               reply[net::kOffCode], printable(reply[net::kOffMarker]), reply[net::kOffSequence]);
}

// Whether a strict reply is right for the request, updating the client's
// state from it.
bool take_reply(Link& l, const unsigned char* r, bool* granted) {
  Client& c = *l.client;
  const char st = static_cast<char>(r[net::kOffCode]);
  const bool strict = !l.lenient;
  const bool cid_ok = !strict || net::hex_get(r + net::kOffCid, net::kLenCid) == c.cid;
  bool good = !strict || r[net::kOffMarker] == static_cast<unsigned char>(l.code);
  switch (l.code) {
    case net::kInit: {
      int cid = strict ? net::hex_get(r + net::kOffCid, net::kLenCid)
                       : static_cast<int>(c.index % 0xfff0u) + 1;  // the echo gives none
      if (strict && (st != net::kStOk || cid <= 0 || cid > 0xffff)) good = false;
      if (good) {
        c.cid = cid;
        c.registered = true;
        c.holding = false;
        c.step = 1;
      }
      break;
    }
    case net::kAlive:
      if (strict && (st != net::kStOk || !cid_ok)) good = false;
      if (c.step == 2) c.step = 3;
      break;
    case net::kGetLicense:
      if (!strict || st == net::kStOk) {
        c.holding = *granted = true;
      } else if (!(st == net::kStNone && !opt.expect_grant)) {
        good = false;
      }
      if (c.step == 1) c.step = 2;
      break;
    case net::kReturn:
      if (strict && (st != net::kStOk || !cid_ok)) good = false;
      c.holding = false;
      if (c.step == 3) c.step = 4;
      break;
    case net::kBye:
      // A BYE frees the session: when its reply was lost, the retry fails
      // the session check, and 'e' says the first one took effect.
      if (strict && !(st == net::kStOk && cid_ok) && !(l.tries > 0 && st == net::kStError))
        good = false;
      c.registered = c.holding = false;
      break;
    default:
      break;
  }
  // The server no longer knows the session: start it again.
  if (!good && (l.code == net::kInit || st == net::kStError || st == net::kStWalkingDead ||
                st == net::kStDead || st == net::kStWait)) {
    c.registered = c.holding = false;
  }
  return good;
}

void on_reply(Worker& w, Link& l, const unsigned char* r, ssize_t n, const Phase& ph,
              uint64_t now) {
  if (l.client == nullptr || (n == net::kPacketSize && r[net::kOffSequence] != l.client->seq)) {
    count(w, &Tally::late);  // the answer to an earlier try of a retried request
    return;
  }
  if (n != net::kPacketSize) {
    count(w, &Tally::bad);
    if (g_reports.fetch_add(1) < kMaxReports)
      std::fprintf(stderr, "load: a reply of %zd bytes, not %d\n", n, net::kPacketSize);
    return;  // the request stays outstanding
  }
  Client& c = *l.client;
  bool granted = false;
  bool good = take_reply(l, r, &granted);
  if (!good) {
    if (ph.stage != Stage::kRun) c.given_up = ph.serial;
    report("wrong reply", l, r);
  }
  const bool measuring = g_measuring.load(std::memory_order_relaxed);
  for (Tally* t : {&w.phase, measuring ? &w.window : nullptr}) {
    if (t == nullptr) continue;
    if (!good) {
      ++t->bad;
      continue;
    }
    ++t->ok;
    if (l.code == net::kInit) ++t->inits;
  }
  if (good && measuring) {
    uint32_t ns = static_cast<uint32_t>(std::min<uint64_t>(now - l.first_sent, UINT32_MAX));
    w.window.latency_ns.push_back(ns);
    if (l.code == net::kGetLicense) w.window.get_latency_ns.push_back(ns);
  }
  c.last_heard = now;
  // The server keeps every reply but ALIVE's.
  if (l.code != net::kAlive) c.kept_seq = c.seq;
  finish(w, l);
}

// Sends late requests again; gives up on those out of retries.
void resend_late(Worker& w, const Phase& ph, uint64_t now, uint64_t timeout_ns) {
  for (size_t i = 0; i < w.outstanding.size();) {
    Link& l = *w.outstanding[i];
    if (now - l.last_sent < timeout_ns) {
      ++i;
      continue;
    }
    if (l.tries < opt.retries) {
      ++l.tries;
      l.last_sent = now;
      count(w, &Tally::resent);
      send_current(l);
      ++i;
      continue;
    }
    Client& c = *l.client;
    count(w, &Tally::failed);
    report("no reply after all retries", l, nullptr);
    // As if it had been answered: the workload goes on.
    if (l.code == net::kInit || l.code == net::kBye) c.registered = false;
    if (l.code == net::kGetLicense || l.code == net::kReturn || l.code == net::kBye)
      c.holding = false;
    if (c.step >= 1 && c.step <= 3) ++c.step;
    if (ph.stage != Stage::kRun) c.given_up = ph.serial;
    if (l.code != net::kAlive) c.kept_seq = c.seq;
    finish(w, l);  // another link takes slot i
  }
}

void run_worker(Worker& w, const Phase& ph) {
  w.phase = Tally{};
  w.window = Tally{};
  w.ready.clear();
  for (Link* l : w.links) {
    if (!in_phase(*l, ph)) continue;
    l->cursor = 0;
    w.ready.push_back(l);
  }
  const int timeout_ms =
      ph.stage == Stage::kRegister ? std::max(opt.timeout_ms, kInitTimeoutMs) : opt.timeout_ms;
  const uint64_t timeout_ns = static_cast<uint64_t>(timeout_ms) * 1000000ull;
  uint64_t last_scan = now_ns();
  epoll_event events[64];
  unsigned char buf[2048];
  for (;;) {
    while (static_cast<int>(w.outstanding.size()) < w.max_outstanding && !w.ready.empty()) {
      Link* l = w.ready.front();
      w.ready.pop_front();
      issue(w, *l, ph);
    }
    if (w.outstanding.empty() && w.ready.empty()) break;
    int n = epoll_wait(w.epfd, events, 64, 1);
    if (n < 0 && errno != EINTR) die(std::string("epoll_wait: ") + std::strerror(errno));
    const uint64_t now = now_ns();
    for (int i = 0; i < n; ++i) {
      Link& l = *static_cast<Link*>(events[i].data.ptr);
      for (;;) {
        ssize_t got = recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ECONNREFUSED) continue;  // nobody listened to a send
        if (got < 0) break;
        on_reply(w, l, buf, got, ph, now);
      }
    }
    if (now - last_scan >= 1000000ull) {
      resend_late(w, ph, now, timeout_ns);
      last_scan = now;
    }
  }
}

// ---------------------------------------------------------------------------
// The generator: workers, clients, phases.

Link* new_link(Bench& b, int role, int target) {
  auto l = std::make_unique<Link>();
  l->role = role;
  l->target = target;
  l->lenient = b.targets[target].lenient;
  l->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (l->fd < 0) die(std::string("socket: ") + std::strerror(errno));
  const sockaddr_in& to = b.targets[target].addr;
  if (connect(l->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    die(std::string("connect: ") + std::strerror(errno));
  b.links.push_back(std::move(l));
  return b.links.back().get();
}

void add_to_worker(Worker& w, Link* l) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = l;
  if (epoll_ctl(w.epfd, EPOLL_CTL_ADD, l->fd, &ev) != 0)
    die(std::string("epoll_ctl: ") + std::strerror(errno));
  w.links.push_back(l);
}

Client* new_client(Bench& b) {
  if (b.clients.size() >= static_cast<size_t>(kMaxClients) * 2) die("too many clients");
  Client& c = b.clients.emplace_back();
  c.index = static_cast<uint32_t>(b.clients.size() - 1);
  c.pid = b.pid_base + c.index;
  c.handle = static_cast<uint16_t>(c.index % 0xfffeu + 1);
  c.seq = c.kept_seq = static_cast<unsigned char>(c.index * 37u % 255u + 1);
  return &c;
}

void init_bench(Bench& b) {
  for (int i = 0; i < std::max(1, opt.threads); ++i) {
    auto w = std::make_unique<Worker>();
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (w->epfd < 0) die(std::string("epoll_create1: ") + std::strerror(errno));
    b.workers.push_back(std::move(w));
  }
  // Process ids of our own range, apart from those of an earlier run.
  b.pid_base = (static_cast<uint32_t>(getpid()) % 128u + 1u) << 17;
}

// n active clients of a target, each on its own socket; k requests
// outstanding among them, dealt out over the workers.
void add_active(Bench& b, int n, int k, int target) {
  k = std::max(1, std::min(k, n));
  const int t = std::min(static_cast<int>(b.workers.size()), k);
  for (int i = 0; i < n; ++i) {
    Link* l = new_link(b, kActive, target);
    l->clients.push_back(new_client(b));
    add_to_worker(*b.workers[static_cast<size_t>(i % t)], l);
  }
  for (int i = 0; i < static_cast<int>(b.workers.size()); ++i)
    b.workers[static_cast<size_t>(i)]->max_outstanding = i < t ? k / t + (i < k % t ? 1 : 0) : 1;
}

// n more idle clients of the target, on the shared idle sockets. The server
// tells clients apart by CID, process id and handle, not by port.
void add_idle(Bench& b, int n) {
  for (int i = 0; i < n; ++i) {
    Client* c = new_client(b);
    Link* l;
    if (b.idle_links.size() < static_cast<size_t>(kMaxIdleSockets)) {
      l = new_link(b, kIdle, 0);
      add_to_worker(*b.workers[b.idle_links.size() % b.workers.size()], l);
      b.idle_links.push_back(l);
    } else {
      l = b.idle_links[static_cast<size_t>(b.idle_clients) % b.idle_links.size()];
    }
    l->clients.push_back(c);
    ++b.idle_clients;
  }
}

struct PhaseResult {
  Tally all, window;
  double seconds = 0;      // the measured window, or the whole phase when untimed
  int64_t server_ns = -1;  // the target's CPU time over the same span
};

// Runs a phase on every worker. A timed phase settles, measures for span
// seconds, then stops issuing and drains; an untimed one lasts until every
// client of the phase is done.
PhaseResult run_phase(Bench& b, Phase ph, bool timed, double settle, double span) {
  ph.serial = ++b.serial;
  const int pid = b.targets[ph.target].pid;
  g_stop = false;
  g_measuring = false;
  uint64_t t0 = 0, t1 = 0;
  int64_t c0 = -1, c1 = -1;
  auto mark = [&](uint64_t* t, int64_t* c) {
    *t = now_ns();
    *c = process_cpu_ns(pid);
  };
  if (!timed) mark(&t0, &c0);
  std::vector<std::thread> threads;
  for (auto& w : b.workers) threads.emplace_back([&w, &ph] { run_worker(*w, ph); });
  if (timed) {
    sleep_s(settle);
    mark(&t0, &c0);
    g_measuring = true;
    sleep_s(span);
    g_measuring = false;
    mark(&t1, &c1);
    g_stop = true;
  }
  for (auto& t : threads) t.join();
  if (!timed) mark(&t1, &c1);
  PhaseResult r;
  for (auto& w : b.workers) {
    r.all.add(w->phase);
    r.window.add(w->window);
  }
  r.seconds = static_cast<double>(t1 - t0) / 1e9;
  if (c0 >= 0 && c1 >= 0) r.server_ns = c1 - c0;
  return r;
}

// ---------------------------------------------------------------------------
// Measuring.

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile_us(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i] / 1000.0;
}

// The measured windows of one server, over all its slices.
struct Series {
  Tally window;
  double seconds = 0;
  int64_t server_ns = 0;
  bool server_known = true;
  std::vector<double> slice_rps, slice_cost;

  void add(const PhaseResult& r) {
    window.add(r.window);
    seconds += r.seconds;
    if (r.server_ns >= 0)
      server_ns += r.server_ns;
    else
      server_known = false;
    const uint64_t done = r.window.ok + r.window.bad;
    const double rps = r.seconds > 0 ? static_cast<double>(r.window.ok) / r.seconds : 0;
    slice_rps.push_back(rps);
    slice_cost.push_back(r.server_ns >= 0 && done > 0
                             ? static_cast<double>(r.server_ns) / 1000.0 / static_cast<double>(done)
                             : (rps > 0 ? 1e6 / rps : 0));
  }
  double rps() const { return seconds > 0 ? static_cast<double>(window.ok) / seconds : 0; }
  // Server CPU µs per request answered, or wall time per request when the
  // server's CPU time is unknown.
  double cost_us() const {
    const uint64_t done = window.ok + window.bad;
    if (server_known && done > 0)
      return static_cast<double>(server_ns) / 1000.0 / static_cast<double>(done);
    double r = rps();
    return r > 0 ? 1e6 / r : 0;
  }
};

struct Measured {
  Series s[2];
  Tally outside;  // replies outside the measured windows
  std::vector<double> rps_ratio, cost_ratio;
};

void add_errors(Tally& t, const Tally& from) {
  t.bad += from.bad;
  t.failed += from.failed;
}

void add_outside(Tally& t, const PhaseResult& r) {
  t.bad += r.all.bad - r.window.bad;
  t.failed += r.all.failed - r.window.failed;
}

// The workload on the active clients: on the target alone, or in slice
// pairs against the reference in ABBA order.
Measured measure(Bench& b, Workload wl) {
  Measured m;
  Phase run;
  run.stage = Stage::kRun;
  run.workload = wl;
  if (b.ntargets == 1) {
    PhaseResult r = run_phase(b, run, true, opt.warmup, opt.duration);
    m.s[0].add(r);
    add_outside(m.outside, r);
    return m;
  }
  for (int t = 0; t < 2; ++t) {
    run.target = t;
    add_outside(m.outside, run_phase(b, run, true, opt.warmup, 0));
  }
  const int n = std::max(1, opt.slices);
  const double slice = opt.duration / n;
  for (int i = 0; i < n; ++i) {
    const int order[2] = {i % 2, 1 - i % 2};
    for (int t : order) {
      run.target = t;
      PhaseResult r = run_phase(b, run, true, opt.settle, slice);
      m.s[t].add(r);
      add_outside(m.outside, r);
    }
    const Series& a = m.s[0];
    const Series& e = m.s[1];
    if (e.slice_rps.back() > 0) m.rps_ratio.push_back(a.slice_rps.back() / e.slice_rps.back());
    if (e.slice_cost.back() > 0) m.cost_ratio.push_back(a.slice_cost.back() / e.slice_cost.back());
  }
  return m;
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

void print_series(const char* prefix, Series& x) {
  Tally& w = x.window;
  std::printf(
      " %srps=%.0f %sok=%llu %sbad=%llu %sfailed=%llu %sresent=%llu %sp50_us=%.1f"
      " %sp99_us=%.1f %sget_p50_us=%.1f %sget_p99_us=%.1f %sus_per_req=%.3f",
      prefix, x.rps(), prefix, ull(w.ok), prefix, ull(w.bad), prefix, ull(w.failed), prefix,
      ull(w.resent), prefix, quantile_us(w.latency_ns, 0.5), prefix,
      quantile_us(w.latency_ns, 0.99), prefix, quantile_us(w.get_latency_ns, 0.5), prefix,
      quantile_us(w.get_latency_ns, 0.99), prefix, x.cost_us());
}

void teardown(Bench& b, Tally& errors) {
  for (int t = 0; t < b.ntargets; ++t) {
    Phase down;
    down.stage = Stage::kTeardown;
    down.roles = kActive | kIdle;
    down.target = t;
    errors.add(run_phase(b, down, false, 0, 0).all);
  }
}

void register_active(Bench& b, Tally& errors) {
  for (int t = 0; t < b.ntargets; ++t) {
    Phase reg;
    reg.stage = Stage::kRegister;
    reg.target = t;
    errors.add(run_phase(b, reg, false, 0, 0).all);
  }
}

// ---------------------------------------------------------------------------
// Commands.

sockaddr_in loopback(int port) {
  if (port <= 0 || port > 65535) die("a target port 1..65535 is needed (--port)");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void set_targets(Bench& b) {
  b.targets[0] = Target{loopback(opt.port), opt.server_pid, opt.lenient};
  if (opt.ref_port > 0) {
    b.targets[1] = Target{loopback(opt.ref_port), opt.ref_pid, true};
    b.ntargets = 2;
  }
}

// Raises the open-files limit as far as it goes; returns it.
long open_files_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<long>(rl.rlim_cur);
}

const char* workload_name(Workload w) {
  for (const WorkloadName& n : kWorkloadNames)
    if (n.workload == w) return n.name;
  return "?";
}

int cmd_run() {
  Bench b;
  set_targets(b);
  const int k = std::max(1, opt.concurrency);
  const int n = opt.clients > 0 ? opt.clients : k;
  if (n > kMaxClients) die("at most 65000 clients");
  if (static_cast<long>(n) * b.ntargets + 64 > open_files_limit())
    die("the open-files limit is too low for " + std::to_string(n) + " clients");
  init_bench(b);
  for (int t = 0; t < b.ntargets; ++t) add_active(b, n, k, t);
  Tally errors;
  if (opt.workload == Workload::kCycle || opt.workload == Workload::kAlive)
    register_active(b, errors);
  Measured m = measure(b, opt.workload);
  errors.add(m.outside);
  teardown(b, errors);
  std::printf("RESULT run workload=%s", workload_name(opt.workload));
  print_series("", m.s[0]);
  if (b.ntargets == 2) {
    print_series("ref_", m.s[1]);
    std::printf(" ratio=%.4f cost_ratio=%.4f pairs=%zu", median(m.rps_ratio), median(m.cost_ratio),
                m.rps_ratio.size());
  }
  std::printf(" outside_errors=%llu\n", ull(errors.bad + errors.failed));
  bool bad = errors.errors();
  for (int t = 0; t < b.ntargets; ++t) {
    bad = bad || m.s[t].window.errors();
    if (m.s[t].window.ok == 0) {
      std::fprintf(stderr, "load: no request to %s was answered\n",
                   t == 0 ? "the target" : "the reference");
      bad = true;
    }
  }
  return bad ? 1 : 0;
}

int cmd_scale() {
  Bench b;
  set_targets(b);
  if (opt.workload == Workload::kSession) die("scale measures a steady workload, not session");
  const int a = std::max(1, opt.active);
  const int k = std::min(std::max(1, opt.concurrency), a);
  if (opt.levels.back() + a > kMaxClients) die("at most 65000 clients in all");
  open_files_limit();
  init_bench(b);
  for (int t = 0; t < b.ntargets; ++t) add_active(b, a, k, t);
  Tally errors;
  register_active(b, errors);
  double first_rel = -1;
  long first_rss = -1;
  int first_level = 0;
  for (int level : opt.levels) {
    double register_s = 0, init_rps = 0;
    const int add = level - b.idle_clients;
    if (add > 0) {
      add_idle(b, add);
      Phase reg;
      reg.stage = Stage::kRegister;
      reg.roles = kIdle;
      PhaseResult r = run_phase(b, reg, false, 0, 0);
      errors.add(r.all);
      register_s = r.seconds;
      init_rps = register_s > 0 ? static_cast<double>(r.all.inits) / register_s : 0;
    }
    // No idle client may fall silent long enough to be buried.
    Phase sweep;
    sweep.stage = Stage::kSweep;
    sweep.roles = kIdle;
    sweep.sweep_age_ns = static_cast<uint64_t>(opt.keepalive * 1e9);
    errors.add(run_phase(b, sweep, false, 0, 0).all);
    const long rss = resident_kb(b.targets[0].pid);

    Measured m = measure(b, opt.workload);
    errors.add(m.outside);
    for (int t = 0; t < b.ntargets; ++t) add_errors(errors, m.s[t].window);
    const double rel = b.ntargets == 2 ? median(m.cost_ratio) : m.s[0].cost_us();
    if (first_rel < 0) {
      first_rel = rel;
      first_rss = rss;
      first_level = level;
    }
    const double rss_per_client = level > first_level && rss >= 0 && first_rss >= 0
                                      ? static_cast<double>(rss - first_rss) * 1024.0 /
                                            static_cast<double>(level - first_level)
                                      : 0;
    std::printf(
        "RESULT scale workload=%s C=%d register_s=%.3f init_rps=%.0f rss_kb=%ld"
        " rss_b_per_client=%.0f",
        workload_name(opt.workload), level, register_s, init_rps, rss, rss_per_client);
    print_series("", m.s[0]);
    if (b.ntargets == 2) print_series("ref_", m.s[1]);
    std::printf(" rel=%.4f growth=%.4f bad=%llu failed=%llu\n", rel,
                first_rel > 0 ? rel / first_rel : 0, ull(m.s[0].window.bad + m.s[1].window.bad),
                ull(m.s[0].window.failed + m.s[1].window.failed));
    std::fflush(stdout);
  }
  teardown(b, errors);
  if (errors.errors()) {
    std::fprintf(stderr, "load: scale saw %llu wrong replies and %llu requests unanswered\n",
                 ull(errors.bad), ull(errors.failed));
    return 1;
  }
  return 0;
}

// Sends an ALIVE without a session, which registers nothing, until any
// 512-byte datagram comes back.
int cmd_probe() {
  const uint64_t start = now_ns();
  const sockaddr_in to = loopback(opt.port);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    die(std::string("probe socket: ") + std::strerror(errno));
  timeval tv{0, 20000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Client c;
  c.pid = (static_cast<uint32_t>(getpid()) & 0xffffu) | 0xf00000u;
  c.handle = 1;
  net::Packet_t p{}, in{};
  while (now_ns() - start < static_cast<uint64_t>(opt.wait * 1e9)) {
    c.seq = next_seq(c);
    build_request(p, c, net::kAlive, false);
    send(fd, p.b, sizeof p.b, 0);
    ssize_t n = recv(fd, in.b, sizeof in.b, 0);
    if (n == net::kPacketSize) {
      close(fd);
      double ms = static_cast<double>(now_ns() - start) / 1e6;
      if (opt.since > 0) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        long long wall = static_cast<long long>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
        ms = static_cast<double>(wall - opt.since) / 1e6;
      }
      std::printf("RESULT probe ms=%.1f\n", ms);
      return 0;
    }
    if (n < 0 && errno == ECONNREFUSED) usleep(5000);
  }
  close(fd);
  std::fprintf(stderr, "load: nothing answers on port %d after %.1f s\n", opt.port, opt.wait);
  return 1;
}

int cmd_free_port(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die(std::string("free-port: ") + std::strerror(errno));
    std::printf("%d\n", ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  return 0;
}

// ---------------------------------------------------------------------------
// The command line.

constexpr const char kUsage[] =
    "usage: load run   --port P [options]   one workload\n"
    "       load scale --port P [options]   cost per request against registered clients\n"
    "       load probe --port P [--wait S] [--since NS]\n"
    "       load free-port [N]\n"
    "options:\n"
    "  --workload W      cycle | alive | session | echo (default cycle)\n"
    "  --clients C       simulated clients (default: as many as outstanding requests)\n"
    "  --concurrency K   requests outstanding (default 32)\n"
    "  --threads T       worker threads (default 4)\n"
    "  --duration S      measured seconds per server, per level in scale (default 2)\n"
    "  --warmup S        traffic before measuring (default 0.3)\n"
    "  --slices N        slice pairs against the reference (default 16)\n"
    "  --timeout-ms MS   resend an unanswered request after MS (default 200)\n"
    "  --retries N       resends before a request counts as failed (default 8)\n"
    "  --feature NAME    feature of GETLICENSE and RETURN (default bench)\n"
    "  --expect-grant    a refused GETLICENSE is wrong (the pack is unlimited)\n"
    "  --lenient         the target is an echo: check length and sequence only\n"
    "  --server-pid PID  the target's process, for its CPU time and memory\n"
    "  --ref-port Q      also measure the echo on port Q, interleaved\n"
    "  --ref-pid PID     the reference's process\n"
    "  --levels LIST     scale: idle client counts (default 10,1000,10000)\n"
    "  --active A        scale: clients of the measured workload (default 16)\n"
    "  --keepalive S     scale: ALIVE for idle clients silent this long (default 60)\n";

[[noreturn]] void usage(int status) {
  std::fputs(kUsage, status == 0 ? stdout : stderr);
  std::exit(status);
}

double parse_number(const char* s, const char* what) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= 0)) die(std::string("bad ") + what + ": " + s);
  return v;
}

int parse_int(const char* s, const char* what) {
  double v = parse_number(s, what);
  if (v != static_cast<double>(static_cast<long long>(v)) || v > 1e9)
    die(std::string("bad ") + what + ": " + s);
  return static_cast<int>(v);
}

std::vector<int> parse_levels(const std::string& s) {
  std::vector<int> v;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = std::min(s.find(',', i), s.size());
    v.push_back(parse_int(s.substr(i, j - i).c_str(), "level"));
    i = j + 1;
  }
  std::sort(v.begin(), v.end());
  return v;
}

void parse_option(const std::string& name, const char* value) {
  if (name == "--workload") {
    for (const WorkloadName& n : kWorkloadNames)
      if (n.name == std::string(value)) {
        opt.workload = n.workload;
        return;
      }
    die(std::string("unknown workload ") + value);
  }
  if (name == "--port")
    opt.port = parse_int(value, name.c_str());
  else if (name == "--ref-port")
    opt.ref_port = parse_int(value, name.c_str());
  else if (name == "--server-pid")
    opt.server_pid = parse_int(value, name.c_str());
  else if (name == "--ref-pid")
    opt.ref_pid = parse_int(value, name.c_str());
  else if (name == "--clients")
    opt.clients = parse_int(value, name.c_str());
  else if (name == "--concurrency")
    opt.concurrency = parse_int(value, name.c_str());
  else if (name == "--threads")
    opt.threads = std::max(1, parse_int(value, name.c_str()));
  else if (name == "--duration")
    opt.duration = parse_number(value, name.c_str());
  else if (name == "--warmup")
    opt.warmup = parse_number(value, name.c_str());
  else if (name == "--slices")
    opt.slices = std::max(1, parse_int(value, name.c_str()));
  else if (name == "--timeout-ms")
    opt.timeout_ms = std::max(1, parse_int(value, name.c_str()));
  else if (name == "--retries")
    opt.retries = parse_int(value, name.c_str());
  else if (name == "--feature")
    opt.feature = value;
  else if (name == "--levels")
    opt.levels = parse_levels(value);
  else if (name == "--active")
    opt.active = parse_int(value, name.c_str());
  else if (name == "--keepalive")
    opt.keepalive = parse_number(value, name.c_str());
  else if (name == "--wait")
    opt.wait = parse_number(value, name.c_str());
  else if (name == "--since")
    opt.since = static_cast<long long>(parse_number(value, name.c_str()));
  else
    die("unknown option " + name);
}

}  // namespace
}  // namespace tlmd::bench

int main(int argc, char** argv) {
  using namespace tlmd::bench;
  if (argc < 2) usage(2);
  const std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") usage(0);
  if (cmd == "free-port") return cmd_free_port(argc > 2 ? parse_int(argv[2], "count") : 1);
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--lenient") {
      opt.lenient = true;
    } else if (name == "--expect-grant") {
      opt.expect_grant = true;
    } else if (name == "-h" || name == "--help") {
      usage(0);
    } else {
      if (i + 1 >= argc) die(name + " needs a value");
      parse_option(name, argv[++i]);
    }
  }
  if (cmd == "run") return cmd_run();
  if (cmd == "scale") return cmd_scale();
  if (cmd == "probe") return cmd_probe();
  usage(2);
}
