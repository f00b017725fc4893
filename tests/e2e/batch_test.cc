// The receive loop's batches, seen from outside: datagrams that wait in the
// socket together are taken in one batch, and still each is answered and
// logged exactly as it would be one at a time; a DIE, a signal or a pause
// in the middle of traffic is served as promptly as on an idle server.
//
// A burst is made deterministic by pausing the service (SIGUSR1), sending
// every datagram into the socket's buffer, and continuing it (SIGUSR2): the
// server then finds them all waiting at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kWait{5000};
constexpr int kClients = 6;
constexpr int kPerClient = 8;  // 48 datagrams: more than one batch
// Time for a control signal to reach the server thread's gate.
constexpr milliseconds kControlSettle{300};

// One datagram of a burst: who sends it and what; an oversized one is the
// packet followed by extra bytes and gets no reply.
struct Sent {
  int client;
  Packet_t pkt;
  bool oversized;
};

// A LOG request ('C') whose text names client and number: it writes exactly
// that text as a line, so the log shows the order it was served in.
Packet_t log_request(ProtoClient* c, int client, int n) {
  Packet_t p = request(c, 'C');
  put_message(&p, "burst c" + std::to_string(client) + " n" + std::to_string(n));
  return p;
}

int count_lines_with(const std::string& path, const std::string& text) {
  int n = 0;
  for (const std::string& l : read_lines(path)) n += l.find(text) != std::string::npos;
  return n;
}

bool send_one(ProtoClient* c, const Sent& s) {
  if (!s.oversized) return send_raw(c, s.pkt.b, sizeof s.pkt.b);
  std::string big(reinterpret_cast<const char*>(s.pkt.b), sizeof s.pkt.b);
  big.append(40, 'x');
  return send_raw(c, big.data(), big.size());
}

// Bytes of a reply that depend on nothing but the request and the server's
// state: all but the stamp's time digits.
std::string stable_bytes(const Packet_t& p) {
  std::string b(reinterpret_cast<const char*>(p.b), sizeof p.b);
  return b.substr(0, net::kOffStamp + 2) + b.substr(net::kOffStamp + 10);
}

// The log messages from the first burst line to the last SEND line: the
// lines a burst's requests made, each dated line's message, each undated
// line whole.
std::vector<std::string> burst_lines(const std::string& log) {
  std::vector<std::string> all;
  for (const std::string& l : read_lines(log)) {
    std::string m = dated_message(l);
    all.push_back(m.empty() ? l : m);
  }
  size_t first = 0;
  while (first < all.size() && all[first].rfind("burst ", 0) != 0) ++first;
  // From the LISTEN line and jobs before the first burst request on.
  while (first > 0 && all[first - 1].find("Packet from") == std::string::npos &&
         all[first - 1].find("SEND") == std::string::npos &&
         all[first - 1].find("Missed packet") == std::string::npos)
    --first;
  size_t last = all.size();
  while (last > first && all[last - 1].find("SEND") == std::string::npos) --last;
  return std::vector<std::string>(all.begin() + first, all.begin() + last);
}

// A server at verbosity 9 (every per-packet line, the periodic jobs' lines
// included) with kClients registered clients.
struct Fixture {
  TestServer s;
  std::vector<std::unique_ptr<ProtoClient>> clients;

  void start() {
    ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=9"})) << read_file(s.log);
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<ProtoClient>());
      ProtoClient* c = clients.back().get();
      c->user = "user" + std::to_string(i);
      ASSERT_TRUE(client_open(c, s.port));
      ASSERT_EQ(client_init(c), 'K');
    }
  }

  // The burst: clients in turn, kPerClient requests each; every 13th
  // datagram oversized when asked for.
  std::vector<Sent> make_burst(bool with_oversized) {
    std::vector<Sent> burst;
    for (int n = 0; n < kPerClient; ++n) {
      for (int i = 0; i < kClients; ++i) {
        bool big = with_oversized && burst.size() % 13 == 5;
        burst.push_back(Sent{i, log_request(clients[i].get(), i, n), big});
      }
    }
    return burst;
  }
};

void control(const TestServer& s, int signo) {
  ASSERT_EQ(kill(s.proc.pid, signo), 0);
  std::this_thread::sleep_for(kControlSettle);
}

// What a run of a burst gave: each client's replies in the order they came,
// and the log lines the burst made.
struct Outcome {
  std::vector<std::vector<Packet_t>> replies;
  std::vector<std::string> lines;
};

// Serves the burst either all at once (queued behind a pause) or one
// request at a time, each after the previous one's reply (or, for an
// oversized datagram, after its log line).
void run_burst(bool at_once, bool with_oversized, Outcome* out) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  std::vector<Sent> burst = f.make_burst(with_oversized);
  out->replies.assign(kClients, {});
  if (at_once) {
    ASSERT_NO_FATAL_FAILURE(control(f.s, SIGUSR1));
    for (const Sent& s : burst) ASSERT_TRUE(send_one(f.clients[s.client].get(), s));
    ASSERT_EQ(kill(f.s.proc.pid, SIGUSR2), 0);
    for (const Sent& s : burst) {
      if (s.oversized) continue;
      Packet_t r;
      ASSERT_TRUE(receive_any(f.clients[s.client].get(), &r, 3000));
      out->replies[s.client].push_back(r);
    }
  } else {
    int missed = 0;
    for (const Sent& s : burst) {
      ProtoClient* c = f.clients[s.client].get();
      ASSERT_TRUE(send_one(c, s));
      if (s.oversized) {
        ++missed;
        auto deadline = Clock::now() + kWait;
        while (count_lines_with(f.s.log, "Missed packet") < missed) {
          ASSERT_LT(Clock::now(), deadline) << "no Missed packet line";
          std::this_thread::sleep_for(milliseconds(5));
        }
        continue;
      }
      Packet_t r;
      ASSERT_TRUE(receive_any(c, &r, 3000));
      out->replies[s.client].push_back(r);
    }
  }
  // Every line of the burst is written before the server waits again.
  std::string last =
      "burst c" + std::to_string(kClients - 1) + " n" + std::to_string(kPerClient - 1);
  ASSERT_TRUE(wait_for_text(f.s.log, last, kWait)) << read_file(f.s.log);
  std::this_thread::sleep_for(milliseconds(100));
  out->lines = burst_lines(f.s.log);
  // Each reply answers its client's requests in the order they were sent.
  for (int i = 0; i < kClients; ++i) {
    std::vector<unsigned char> want;
    for (const Sent& s : burst)
      if (s.client == i && !s.oversized) want.push_back(s.pkt.b[net::kOffSequence]);
    ASSERT_EQ(out->replies[i].size(), want.size()) << "client " << i;
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(out->replies[i][k].b[net::kOffSequence], want[k]) << "client " << i << " #" << k;
      EXPECT_EQ(out->replies[i][k].b[net::kOffCode], 'K');
      EXPECT_EQ(out->replies[i][k].b[net::kOffMarker], 'C');
    }
  }
}

// Taken as one batch or one at a time, a burst gets the same replies, byte
// for byte but for the stamp's time, and the same log lines in the same
// order: per packet the LISTEN line, the periodic jobs' lines, the request's
// own lines.
void expect_same_as_one_at_a_time(bool with_oversized) {
  Outcome batched, single;
  ASSERT_NO_FATAL_FAILURE(run_burst(true, with_oversized, &batched));
  ASSERT_NO_FATAL_FAILURE(run_burst(false, with_oversized, &single));
  ASSERT_FALSE(single.lines.empty());
  EXPECT_EQ(batched.lines, single.lines);
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(batched.replies[i].size(), single.replies[i].size());
    for (size_t k = 0; k < single.replies[i].size(); ++k)
      EXPECT_EQ(stable_bytes(batched.replies[i][k]), stable_bytes(single.replies[i][k]))
          << "client " << i << " reply " << k;
  }
}

TEST(Batch, BurstIsAnsweredAndLoggedAsOneAtATime) { expect_same_as_one_at_a_time(false); }

TEST(Batch, OversizedDatagramsInABurstAreMissedAndTheOthersAnswered) {
  Outcome batched;
  ASSERT_NO_FATAL_FAILURE(run_burst(true, true, &batched));
  int missed = 0;
  for (const std::string& l : batched.lines)
    missed += l.find("Missed packet: Message too long.") != std::string::npos;
  EXPECT_EQ(missed, 4);  // datagrams 5, 18, 31 and 44 of 48
  ASSERT_NO_FATAL_FAILURE(expect_same_as_one_at_a_time(true));
}

// A DIE in the middle of a burst: what came before it is answered, the DIE
// is answered at once, what came after it never is, and the server ends.
TEST(Batch, DieInsideABurstAnswersWhatCameBeforeAndEndsTheServer) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  ProtoClient admin;
  ASSERT_TRUE(client_open(&admin, f.s.port));
  ASSERT_EQ(client_init(&admin), 'K');

  std::vector<Sent> before, after;
  for (int i = 0; i < kClients; ++i)
    before.push_back(Sent{i, log_request(f.clients[i].get(), i, 0), false});
  Packet_t die = request(&admin, 'D');
  for (int i = 0; i < kClients; ++i)
    after.push_back(Sent{i, log_request(f.clients[i].get(), i, 1), false});

  ASSERT_NO_FATAL_FAILURE(control(f.s, SIGUSR1));
  for (const Sent& s : before) ASSERT_TRUE(send_one(f.clients[s.client].get(), s));
  ASSERT_TRUE(send_raw(&admin, die.b, sizeof die.b));
  for (const Sent& s : after) ASSERT_TRUE(send_one(f.clients[s.client].get(), s));
  auto continued = Clock::now();
  ASSERT_EQ(kill(f.s.proc.pid, SIGUSR2), 0);

  for (const Sent& s : before) {
    Packet_t r;
    ASSERT_TRUE(receive_any(f.clients[s.client].get(), &r, 2000)) << "client " << s.client;
    EXPECT_EQ(r.b[net::kOffSequence], s.pkt.b[net::kOffSequence]);
  }
  Packet_t r;
  ASSERT_TRUE(receive_any(&admin, &r, 2000)) << "the DIE was not answered";
  EXPECT_LT(Clock::now() - continued, milliseconds(1500)) << "the DIE reply waited";
  EXPECT_EQ(r.b[net::kOffMarker], 'D');
  EXPECT_EQ(r.b[net::kOffCode], 'K');

  ASSERT_EQ(wait_exit(&f.s.proc, milliseconds(6000)), 255) << read_file(f.s.log);
  for (const Sent& s : after) {
    Packet_t late;
    EXPECT_FALSE(receive_any(f.clients[s.client].get(), &late, 20)) << "answered after the DIE";
  }
  std::string log = read_file(f.s.log);
  EXPECT_NE(log.find("burst c0 n0"), std::string::npos) << log;
  EXPECT_EQ(log.find("burst c0 n1"), std::string::npos) << log;
  std::vector<std::string> lines = log_messages(f.s.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Shutting down service... ORVA LM Terminated.");
}

// Clients that send ALIVE as fast as they can, without waiting for replies,
// so that the server always finds datagrams waiting; replies are counted.
struct Flood {
  std::vector<std::unique_ptr<ProtoClient>> clients;
  std::atomic<bool> stop{false};
  std::atomic<long> replies{0};
  std::vector<std::thread> threads;

  bool start(int port, int senders) {
    for (int i = 0; i < senders; ++i) {
      clients.push_back(std::make_unique<ProtoClient>());
      ProtoClient* c = clients.back().get();
      c->user = "flood" + std::to_string(i);
      if (!client_open(c, port) || client_init(c) != 'K') return false;
    }
    for (auto& owned : clients) {
      ProtoClient* c = owned.get();
      threads.emplace_back([this, c] {
        Packet_t buf;
        while (!stop) {
          Packet_t p = request(c, net::kAlive);
          sendto(c->sock, p.b, sizeof p.b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&c->server),
                 sizeof c->server);
          while (recv(c->sock, buf.b, sizeof buf.b, MSG_DONTWAIT) > 0) ++replies;
        }
      });
    }
    return true;
  }
  // Replies counted over the next span.
  long replies_within(milliseconds span) {
    long from = replies;
    std::this_thread::sleep_for(span);
    return replies - from;
  }
  ~Flood() {
    stop = true;
    for (std::thread& t : threads) t.join();
  }
};

TEST(Batch, SignalUnderConstantLoadEndsTheServerPromptly) {
  TestServer s;
  ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=3"})) << read_file(s.log);
  Flood flood;
  ASSERT_TRUE(flood.start(s.port, 3));
  ASSERT_GT(flood.replies_within(milliseconds(500)), 0) << "the server does not answer";

  auto signalled = Clock::now();
  ASSERT_EQ(kill(s.proc.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(2000)), 15) << "not ended under load";
  EXPECT_LT(Clock::now() - signalled, milliseconds(2000));
  EXPECT_TRUE(wait_for_text(s.log, "Received signal 15. ORVA LM Terminated.", kWait))
      << read_file(s.log);
}

TEST(Batch, PauseUnderConstantLoadHoldsTheServerUntilContinue) {
  TestServer s;
  ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=3"})) << read_file(s.log);
  Flood flood;
  ASSERT_TRUE(flood.start(s.port, 3));
  ASSERT_GT(flood.replies_within(milliseconds(500)), 0) << "the server does not answer";

  ASSERT_EQ(kill(s.proc.pid, SIGUSR1), 0);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(flood.replies_within(milliseconds(700)), 0) << "answered while paused";

  ASSERT_EQ(kill(s.proc.pid, SIGUSR2), 0);
  EXPECT_GT(flood.replies_within(milliseconds(1500)), 0) << "not continued";

  ASSERT_EQ(kill(s.proc.pid, SIGUSR1), 0);  // a signal still ends a paused server
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(kill(s.proc.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(3000)), 15);
}

}  // namespace
}  // namespace tlmd::testing
