// Writes a synthetic history of a busy site into a usage database through
// the server's own recorder, on a clock of its own: by default a year of
// 200 features, 2,000 users and 100,000 checkouts a day (about 73 million
// events with the returns, denials and queue waits). Prints how many events
// a second the recorder wrote and the database's size per million events.
//
//   usage_synth [--db PATH] [--days N] [--checkouts N] [--features N]
//               [--users N] [--seed N]

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "usage/recorder.h"

namespace {

using tlmd::usage::Event;
using tlmd::usage::EventKind;

std::atomic<int64_t> synth_now{0};
int64_t synth_clock() { return synth_now.load(std::memory_order_relaxed); }

struct Options {
  std::string db = "usage-synth.db";
  int days = 365;
  long checkouts = 100000;
  int features = 200;
  int users = 2000;
  unsigned seed = 1;
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--db")
      o->db = v;
    else if (a == "--days")
      o->days = std::atoi(v);
    else if (a == "--checkouts")
      o->checkouts = std::atol(v);
    else if (a == "--features")
      o->features = std::atoi(v);
    else if (a == "--users")
      o->users = std::atoi(v);
    else if (a == "--seed")
      o->seed = static_cast<unsigned>(std::atol(v));
    else
      return false;
  }
  return o->days > 0 && o->checkouts > 0 && o->features > 0 && o->users > 0;
}

struct Waiter {
  int user;
  int64_t since;
};

struct Feature {
  std::string name;
  int owned;
  std::vector<int> free_slots;
  std::deque<Waiter> queue;
};

struct Return {
  int64_t at;
  int feature, user, slot;
  bool operator>(const Return& o) const { return at > o.at; }
};

struct Synth {
  Options opt;
  std::mt19937_64 rng;
  std::vector<Feature> features;
  std::vector<double> feature_weights;
  std::priority_queue<Return, std::vector<Return>, std::greater<Return>> returns;
  uint64_t events = 0;

  void send(Event& e, int64_t at) {
    synth_now.store(at, std::memory_order_relaxed);
    e.time_ms = at;
    tlmd::usage::record(e);
    ++events;
  }
  Event about(EventKind kind, int feature, int user) {
    Event e;
    e.kind = kind;
    tlmd::usage::set_text(e.feature, features[feature].name.c_str());
    e.has_pack = true;
    e.pack_number = feature + 1;
    e.pack_id = static_cast<uint32_t>(feature + 1);
    if (user >= 0) {
      char name[16], host[16];
      std::snprintf(name, sizeof name, "u%04d", user);
      std::snprintf(host, sizeof host, "ws%03d", user % 400);
      tlmd::usage::set_text(e.user, name);
      tlmd::usage::set_text(e.host, host);
      e.cid = user + 1;
      e.pid = 10000 + user;
      e.addr = 0x0A000000u + static_cast<uint32_t>(user % 400) + 1;
    }
    return e;
  }
  void grant(int f, int user, int64_t at) {
    Feature& ft = features[f];
    int slot = ft.free_slots.back();
    ft.free_slots.pop_back();
    Event e = about(EventKind::kGrant, f, user);
    e.has_tokens = true;
    e.tokens = 1;
    e.slot = slot;
    tlmd::usage::set_text(e.reason, "GETLICENSE");
    send(e, at);
    // Sessions of a few minutes to a working day, most under an hour.
    std::exponential_distribution<double> hold(1.0 / (40 * 60 * 1000.0));
    int64_t length = 60000 + static_cast<int64_t>(hold(rng));
    returns.push(Return{at + std::min<int64_t>(length, 10 * 3600 * 1000LL), f, user, slot});
  }
  void give_back(const Return& r) {
    Feature& ft = features[r.feature];
    Event e = about(EventKind::kReturn, r.feature, r.user);
    e.has_tokens = true;
    e.tokens = 1;
    e.slot = r.slot;
    tlmd::usage::set_text(e.reason, "RETURN");
    send(e, r.at);
    ft.free_slots.push_back(r.slot);
    if (ft.queue.empty()) return;
    // The first waiter gets the slot set aside, and takes it a moment later.
    Waiter w = ft.queue.front();
    ft.queue.pop_front();
    Event end = about(EventKind::kQueueEnd, r.feature, w.user);
    end.has_tokens = true;
    end.tokens = 1;
    tlmd::usage::set_text(end.reason, tlmd::usage::kQueueGranted);
    send(end, r.at);
    grant(r.feature, w.user, r.at + 200);
  }
  void ask(int64_t at) {
    std::discrete_distribution<int> pick_feature(feature_weights.begin(), feature_weights.end());
    int f = pick_feature(rng);
    int user = static_cast<int>(rng() % static_cast<uint64_t>(opt.users));
    Feature& ft = features[f];
    if (!ft.free_slots.empty()) {
      grant(f, user, at);
      return;
    }
    // No token: one in four waits in the queue, the others are refused.
    if (rng() % 4 == 0 && ft.queue.size() < 20) {
      Event e = about(EventKind::kQueueEnter, f, user);
      e.has_tokens = true;
      e.tokens = 1;
      send(e, at);
      ft.queue.push_back(Waiter{user, at});
      return;
    }
    Event e = about(EventKind::kDenial, f, user);
    e.has_tokens = true;
    e.tokens = 1;
    e.status = 'N';
    tlmd::usage::set_text(e.reason, tlmd::usage::kReasonNoneFree);
    send(e, at);
  }

  void run(int64_t start) {
    Event st;
    st.kind = EventKind::kServerStart;
    st.packs_follow = true;
    tlmd::usage::set_text(st.detail, "synth");
    send(st, start);
    for (size_t f = 0; f < features.size(); ++f) {
      Event p = about(EventKind::kPack, static_cast<int>(f), -1);
      p.has_tokens = true;
      p.tokens = features[f].owned;
      send(p, start);
    }
    const int64_t day = 24 * 3600 * 1000LL;
    const int64_t end = start + opt.days * day;
    // Requests: a Poisson stream of the day's checkouts, three times as
    // dense in the ten working hours (8 to 18 UTC) as in the other
    // fourteen: drawn at the working hours' rate, and two in three dropped
    // outside them.
    double per_hour_off = static_cast<double>(opt.checkouts) / 44.0;
    std::exponential_distribution<double> gap(3.0 * per_hour_off / 3600000.0);
    double t = static_cast<double>(start);
    while (t < static_cast<double>(end)) {
      t += gap(rng);
      int64_t at = static_cast<int64_t>(t);
      while (!returns.empty() && returns.top().at <= at) {
        Return r = returns.top();
        returns.pop();
        give_back(r);
      }
      int hour = static_cast<int>((at % day) / (3600 * 1000LL));
      bool working = hour >= 8 && hour < 18;
      if (!working && rng() % 3 != 0) continue;
      ask(at);
    }
    while (!returns.empty() && returns.top().at <= end) {
      Return r = returns.top();
      returns.pop();
      give_back(r);
    }
    Event stop;
    stop.kind = EventKind::kServerStop;
    send(stop, end);
  }
};

long long file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, &opt)) {
    std::fprintf(stderr,
                 "usage: usage_synth [--db PATH] [--days N] [--checkouts N] [--features N]"
                 " [--users N] [--seed N]\n");
    return 2;
  }
  std::remove(opt.db.c_str());
  std::remove((opt.db + "-wal").c_str());
  std::remove((opt.db + "-shm").c_str());
  Synth s;
  s.opt = opt;
  s.rng.seed(opt.seed);
  // Features of 5 to 80 tokens, asked for as their size and rank say: a
  // few are short of tokens in working hours.
  for (int f = 0; f < opt.features; ++f) {
    Feature ft;
    char name[32];
    std::snprintf(name, sizeof name, "feature%03d", f);
    ft.name = name;
    ft.owned = 5 + static_cast<int>(s.rng() % 76);
    for (int slot = ft.owned; slot >= 1; --slot) ft.free_slots.push_back(slot);
    s.features.push_back(ft);
    s.feature_weights.push_back((f < 10 ? 2.0 : 1.0) * ft.owned);
  }

  tlmd::usage::RecorderConfig c;
  c.db_path = opt.db;
  c.server = "synth";
  c.retention_days = 0;
  c.queue_capacity = 65536;
  c.wait_when_full = true;
  c.clock = synth_clock;
  // 2024-01-01 00:00 UTC.
  const int64_t start = 1704067200000LL;
  synth_now = start;
  auto t0 = std::chrono::steady_clock::now();
  tlmd::usage::start_recorder(c);
  s.run(start);
  tlmd::usage::stop_recorder();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  tlmd::usage::RecorderCounts counts = tlmd::usage::recorder_counts();
  long long bytes = file_size(opt.db) + file_size(opt.db + "-wal");
  double millions = static_cast<double>(counts.recorded) / 1e6;
  std::printf("days %d, checkouts a day %ld: %llu events (%llu lost) in %.1f s\n", opt.days,
              opt.checkouts, static_cast<unsigned long long>(counts.recorded),
              static_cast<unsigned long long>(counts.lost), secs);
  std::printf("events per second: %.0f\n", static_cast<double>(counts.recorded) / secs);
  std::printf("database: %lld bytes, %.1f MB per million events\n", bytes,
              millions > 0 ? static_cast<double>(bytes) / 1e6 / millions : 0.0);
  return counts.lost == 0 ? 0 : 1;
}
