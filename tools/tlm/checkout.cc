// tlm checkout: takes tokens and keeps them until SIGINT or SIGTERM.
//
// The two signals are blocked before the connection exists, so the library's
// keep-alive thread inherits the mask and never takes them; the main thread
// collects them with sigtimedwait between its own steps. Nothing runs in a
// signal handler.

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "tool.h"

namespace tlmd::tool {

namespace {

// How often a queued request asks again, and how often the wait for a
// signal looks at the lost-grant flag.
constexpr int kPollSecs = 1;

// Waits up to secs for one of the signals in set; true when one came.
bool wait_signal(const sigset_t& set, int secs) {
  timespec ts{secs, 0};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return true;
    if (errno == EAGAIN) return false;
    // EINTR: another signal (SIGWINCH, a stop and continue) broke the wait;
    // a shorter wait after it does no harm.
  }
}

// Blocks SIGINT and SIGTERM in this thread, and so in every thread started
// after; returns the set, to be waited for with wait_signal.
sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// The connection options of checkout: with the keep-alive thread, and a
// grant that recovery could not get back sets *lost to the status saying
// why (the main thread reports it).
tlm::Options checkout_options(const Globals& g, std::atomic<int>* lost) {
  tlm::Options opts = connection_options(g, true);
  opts.on_lost = [lost](const tlm::LostGrant& l) {
    int none = tlm::kOk;
    lost->compare_exchange_strong(none, l.status != tlm::kOk ? l.status : tlm::kLicenseLost);
  };
  return opts;
}

// Opens the connection naming the feature and sets the hold asked for. A
// hold only matters when the tokens leave with the session (BYE), so with
// --hold the tool ends by closing without checking in.
int open_with_hold(tlm::Connection& conn, const CheckoutArgs& a) {
  int rc = conn.open(a.feature);
  if (rc != tlm::kOk || a.hold_secs <= 0) return rc;
  return conn.set_hold(a.hold_secs);
}

// Checks the tokens out. With --queue the tool waits itself, asking again
// every kPollSecs (the server keeps the queue position of a client that asks
// again) and telling each new position, so that a signal can end the wait:
// the client then leaves the queue, closes, and the result is kNoLicenses.
int take_tokens(tlm::Connection& conn, const CheckoutArgs& a, const sigset_t& stop,
                tlm::CheckoutResult* res) {
  tlm::CheckoutRequest req;
  req.feature = a.feature;
  req.tokens = a.tokens;
  req.shared = a.shared;
  req.mode = a.queue ? tlm::Mode::kQueue : tlm::Mode::kRefuse;
  req.queue_wait_secs = 0;
  int last_position = -1;
  for (;;) {
    int rc = conn.checkout(req, res);
    if (rc == tlm::kOk) return rc;
    if (!a.queue || rc != tlm::kNoLicenses || res->position < 0) return rc;
    if (res->position != last_position)
      std::fprintf(stderr, "Feature %s: waiting, position %d in the queue\n", a.feature.c_str(),
                   res->position);
    last_position = res->position;
    if (wait_signal(stop, kPollSecs)) {
      tlm::CheckoutRequest leave = req;
      leave.mode = tlm::Mode::kWithdraw;
      conn.checkout(leave, nullptr);
      conn.close();
      return tlm::kNoLicenses;
    }
  }
}

// Says what is held, from where, and how to give it back.
void print_holding(const tlm::Connection& conn, const Globals& g, const CheckoutArgs& a,
                   const tlm::CheckoutResult& res) {
  if (g.json) {
    print_json({{"address", conn.server()},
                {"feature", a.feature},
                {"tokens", a.tokens},
                {"shared", a.shared},
                {"over_soft_limit", res.over_soft_limit},
                {"hold_secs", optional_json(a.hold_secs)}});
    return;
  }
  std::string over;
  if (res.over_soft_limit > 0)
    over = " (" + std::to_string(res.over_soft_limit) + " over the soft limit)";
  std::printf("Holding %d token%s of %s from %s%s; SIGINT or SIGTERM gives %s back\n", a.tokens,
              a.tokens == 1 ? "" : "s", a.feature.c_str(), conn.server().c_str(), over.c_str(),
              a.tokens == 1 ? "it" : "them");
  std::fflush(stdout);
}

// Gives the tokens back (or leaves them held, with --hold) and closes.
int give_back(tlm::Connection& conn, const CheckoutArgs& a) {
  if (a.hold_secs == 0) {
    int rc = conn.checkin(a.feature);
    if (rc != tlm::kOk) return rc;
  }
  return conn.close();
}

}  // namespace

int cmd_checkout(const Globals& g, const CheckoutArgs& a) {
  // 1. Block the stop signals before the connection's thread exists.
  sigset_t stop = block_stop_signals();
  // 2. Open and check out. The flag is set from the library's thread when
  // recovery after a server restart could not get the tokens back; it is
  // declared before the connection, which may set it until it is destroyed.
  std::atomic<int> lost{tlm::kOk};
  tlm::Connection conn(checkout_options(g, &lost));
  int rc = open_with_hold(conn, a);
  if (rc != tlm::kOk) return report(conn, g, a.feature, rc);
  tlm::CheckoutResult res;
  rc = take_tokens(conn, a, stop, &res);
  if (rc != tlm::kOk) return report(conn, g, a.feature, rc);
  print_holding(conn, g, a, res);
  // 3. Hold them until a signal comes, or until they are lost.
  while (!wait_signal(stop, kPollSecs))
    if (lost != tlm::kOk) {
      report(conn, g, a.feature, lost);
      conn.close();
      return kExitRefused;
    }
  // 4. Give them back.
  rc = give_back(conn, a);
  if (rc != tlm::kOk) return report(conn, g, a.feature, rc);
  return kExitOk;
}

}  // namespace tlmd::tool
