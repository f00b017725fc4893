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

}  // namespace

int cmd_checkout(const Globals& g, const CheckoutArgs& a) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Set from the library's thread when recovery after a server restart
  // could not get the tokens back; declared before the connection, which
  // may call it until it is destroyed.
  std::atomic<bool> lost{false};
  tlm::Options opts = connection_options(g, true);
  opts.on_lost = [&lost](const tlm::LostGrant& l) {
    std::fprintf(stderr, "%s\n", tlm::status_text(nullptr, nullptr, l.feature.c_str(), l.status));
    lost = true;
  };
  tlm::Connection conn(opts);
  int rc = conn.open(a.feature);
  if (rc != tlm::kOk) return report(conn, g, a.feature, rc);
  // A hold only matters when the tokens leave with the session (BYE), so
  // with --hold the tool ends by closing without checking in.
  if (a.hold_secs > 0) {
    rc = conn.set_hold(a.hold_secs);
    if (rc != tlm::kOk) return report(conn, g, a.feature, rc);
  }

  tlm::CheckoutRequest req;
  req.feature = a.feature;
  req.tokens = a.tokens;
  req.shared = a.shared;
  req.mode = a.queue ? tlm::Mode::kQueue : tlm::Mode::kRefuse;
  // The tool waits itself, asking again every kPollSecs (the server keeps
  // the queue position of a client that asks again), so that a signal can
  // end the wait.
  req.queue_wait_secs = 0;
  tlm::CheckoutResult res;
  int last_position = -1;
  for (;;) {
    rc = conn.checkout(req, &res);
    if (rc == tlm::kOk) break;
    if (!a.queue || rc != tlm::kNoLicenses || res.position < 0)
      return report(conn, g, a.feature, rc);
    if (res.position != last_position)
      std::fprintf(stderr, "Feature %s: waiting, position %d in the queue\n", a.feature.c_str(),
                   res.position);
    last_position = res.position;
    if (wait_signal(stop, kPollSecs)) {
      tlm::CheckoutRequest leave = req;
      leave.mode = tlm::Mode::kWithdraw;
      conn.checkout(leave, nullptr);
      conn.close();
      return report(conn, g, a.feature, tlm::kNoLicenses);
    }
  }

  std::string over;
  if (res.over_soft_limit > 0)
    over = " (" + std::to_string(res.over_soft_limit) + " over the soft limit)";
  std::printf("Holding %d token%s of %s from %s%s; SIGINT or SIGTERM gives %s back\n", a.tokens,
              a.tokens == 1 ? "" : "s", a.feature.c_str(), conn.server().c_str(), over.c_str(),
              a.tokens == 1 ? "it" : "them");
  std::fflush(stdout);

  while (!wait_signal(stop, kPollSecs))
    if (lost) {
      conn.close();
      return kExitRefused;
    }

  if (a.hold_secs == 0) {
    rc = conn.checkin(a.feature);
    if (rc != tlm::kOk) return report(conn, g, a.feature, rc);
  }
  rc = conn.close();
  if (rc != tlm::kOk) return report(conn, g, a.feature, rc);
  return kExitOk;
}

}  // namespace tlmd::tool
