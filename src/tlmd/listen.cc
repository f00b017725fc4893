#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc/slots.h"
#include "clients/zombies.h"
#include "dispatch/dispatch.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "redundancy/peers.h"
#include "tlmd/tlmd.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd {

namespace {

// Seconds the loop waits for a datagram before it runs the periodic jobs
// again.
constexpr int kReadyWait = 10;

// Runs the periodic jobs until the server socket is readable. While the
// service is paused the thread stays in service_gate, between two packets,
// and datagrams wait in the socket's buffer.
void wait_for_packet() {
  for (;;) {
    redundancy::ping_peers(util::now_seconds());
    clients::bury_zombies();
    // What the jobs wrote (a zombie buried, a hold ended) must reach the
    // file now: the next datagram may come late, or never before a kill.
    logging::log_flush_written();
    int rc = net::wait_readable(server.server_socket, kReadyWait);
    if (rc <= 0) continue;
    service_gate();
    if (rc == 1) return;
  }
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
  if (server.verbosity >= 4) logging::log_text("Listening");
  logging::log_flush();
  net::Packet_t pkt;
  for (;;) {
    logging::log_flush();
    std::memset(pkt.b, 0, sizeof pkt.b);
    if (server.verbosity >= 9)
      logging::log_event(0, nullptr, 1, "-------------- LISTEN --------------");
    wait_for_packet();
    sockaddr_in source{};
    if (net::receive_packet(server.server_socket, &pkt, &source) < 0) {
      if (server.verbosity >= 3)
        logging::log_event(0, nullptr, 1, "Missed packet: %s", logging::error_text());
      continue;
    }
    // The sender is the datagram's source; what the packet says at 506 does
    // not identify it.
    dispatch::process_packet(pkt, source, server.server_socket);
#ifndef NDEBUG
    check_bookkeeping();
#endif
  }
}

}  // namespace tlmd
