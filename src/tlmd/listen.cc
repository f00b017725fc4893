// The receive loop: datagrams taken in batches, each handled on its own and
// in arrival order, the replies and log lines of a batch written together
// at its end, and the periodic jobs before every datagram.

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "clients/zombies.h"
#include "dispatch/dispatch.h"
#include "limits/limits.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "platform/signals.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "replica/replica.h"
#include "tlmd/tlmd.h"
#include "usage/usage.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/server.h"

namespace tlmd {

namespace {

// Seconds the loop waits for a datagram before it runs the periodic jobs
// again: the PING interval, so that PINGs leave and silent peers are seen
// down on time while no request comes. The other jobs check their own
// times.
// A shadow that is catching up on its master's books asks more often, and a
// master's records for its shadows leave on time.
long ready_wait_ms() {
  // A clean-up pass going on goes on at once, a slice at a time.
  if (clients::zombie_pass_pending()) return 0;
  long ms = (server.ping_interval > 0 ? server.ping_interval : 1) * 1000L;
  long wanted = replica::tick_wanted_ms();
  return wanted >= 0 && wanted < ms ? wanted : ms;
}

// The jobs that run before every datagram and after every wait; each is a
// clock check when it is not due.
void run_periodic_jobs() {
  time_t now = util::now_seconds();
  redundancy::ping_peers(now);
  // The peers' status, on the timer as well as before each request: an idle
  // group sees a dead master as soon as a busy one does.
  redundancy::check_servers(now);
  replica::tick();
  clients::bury_zombies();
  if (limits::limits_pending()) limits::limits_tick(util::now_ms());
  // A pack gone from the pack file leaves once its last token is back,
  // whether a request or an ended hold gave it back.
  catalogue::sweep_retired_packs();
  usage::note_master(redundancy::election.group_master);
  usage::usage_tick();
}

// Ends a batch: its replies leave, then its log lines (log_flush runs the
// send queue first). Nothing may wait in a buffer while the loop waits or
// holds, but the records made for the shadows: they leave when due, and the
// loop's wait ends then (ready_wait_ms).
void flush_output(bool idle = false) {
  replica::flush(idle);
  logging::log_flush();
}

// Waits until the server socket is readable and takes what waits there.
// While nothing comes the periodic jobs run every ready_wait_ms() milliseconds; while
// the service is paused the thread stays in service_gate and datagrams wait
// in the socket's buffer.
void wait_for_batch(net::Batch* batch) {
  for (;;) {
    int rc = net::wait_readable_ms(server.server_socket, ready_wait_ms());
    if (rc == 1) {
      service_gate();
      if (net::receive_batch(server.server_socket, batch) > 0) return;
      continue;  // gone before it was taken: wait again, as a blocking receive would
    }
    if (rc > 0) service_gate();
    // What the jobs wrote (a zombie buried, a hold ended) must reach the
    // file now: the next datagram may come late, or never before a kill.
    run_periodic_jobs();
    flush_output(true);
  }
}

// The next datagram: the next of the batch, or the first of a new batch.
// Between two batches the output is flushed and a signal or a pause that
// came meanwhile is served, so that a busy server that never waits still
// serves them.
net::Datagram& next_datagram(net::Batch* batch) {
  if (batch->next < batch->count) return batch->items[batch->next++];
  flush_output();
  if (platform::wake_pending()) platform::serve_pending();
  service_gate();
  if (net::receive_batch(server.server_socket, batch) == 0) {
    replica::flush(true);
    wait_for_batch(batch);
  }
  return batch->items[batch->next++];
}

#ifndef NDEBUG
// A debug build stops at the first packet after which a token is counted
// twice or lost, with what went wrong in the log.
void check_bookkeeping() {
  std::string faults = alloc::bookkeeping_faults();
  if (faults.empty()) return;
  logging::log_text("Bookkeeping fault: %s", faults.c_str());
  logging::log_flush();
  std::abort();
}
#endif

}  // namespace

void listen_loop() {
  if (logging::logs(logging::Level::kSessions)) logging::log_text("Listening");
  logging::log_flush();
  // The replies to the server socket wait for the end of their batch.
  net::queue_sends(server.server_socket);
  static net::Batch batch;
  for (;;) {
    if (logging::logs(logging::Level::kTrace))
      logging::log_event(0, nullptr, 1, "-------------- LISTEN --------------");
    run_periodic_jobs();
    net::Datagram& d = next_datagram(&batch);
    if (d.error != 0) {
      if (d.error == EMSGSIZE) ++counters.dropped_long;
      errno = d.error;
      if (logging::logs(logging::Level::kEvents))
        logging::log_event(0, nullptr, 1, "Missed packet: %s", logging::error_text());
      continue;
    }
    // The sender is the datagram's source; what the packet says at 506 does
    // not identify it.
    dispatch::process_packet(d.pkt, d.source, server.server_socket);
#ifndef NDEBUG
    check_bookkeeping();
#endif
  }
}

}  // namespace tlmd
