/*
 * A worker thread polls two loopback sockets. What arrives at the front one leaves through the
 * back one for the server, and the server's answers travel the other way, so the server takes the
 * back socket for its client. Both directions pass through the rule under the mutex, which lets a
 * test swap the rule while traffic flows. The token query at the end does not use the relay: it
 * opens its own session with the server.
 */
#include "support/relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/e2e.h"
#include "support/proto.h"

namespace tlmd::testing {

Relay::Relay(int server_port, DropRule rule) : rule_(std::move(rule)) {
  front_ = bind_loopback_udp(&front_addr_);
  sockaddr_in back_addr{};
  back_ = bind_loopback_udp(&back_addr);
  server_.sin_family = AF_INET;
  server_.sin_port = htons(static_cast<uint16_t>(server_port));
  server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Started last, because run() uses both sockets and server_ at once.
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  // An idle run() wakes every 50 ms to look at stop_. The join comes before the closes so that the
  // thread never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(front_);
  ::close(back_);
}

int Relay::port() const { return ntohs(front_addr_.sin_port); }

void Relay::set_rule(DropRule rule) {
  std::lock_guard<std::mutex> lk(mu_);
  rule_ = std::move(rule);
}

void Relay::run() {
  unsigned char buf[1024];
  auto drop = [&](size_t n, bool up) {
    std::lock_guard<std::mutex> lk(mu_);
    bool d = rule_ && rule_(buf, n, up);
    if (d) ++dropped_;
    return d;
  };
  while (!stop_) {
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    if (poll(fds, 2, 50) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      socklen_t len = sizeof client_;
      ssize_t n = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client_), &len);
      if (n > 0 && !drop(static_cast<size_t>(n), true))
        sendto(back_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&server_),
               sizeof server_);
    }
    if ((fds[1].revents & POLLIN) != 0) {
      ssize_t n = recv(back_, buf, sizeof buf, 0);
      if (n > 0 && !drop(static_cast<size_t>(n), false))
        sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_),
               sizeof client_);
    }
  }
}

long feature_in_use(int port, const std::string& feature) {
  ProtoClient c;
  if (!client_open(&c, port) || client_init(&c) != 'K') return -1;
  net::Packet_t req = request(&c, 'i');
  put_feature(&req, feature);
  net::Packet_t reply{};
  long n = -1;
  if (transact(&c, req, &reply) && reply.b[4] == 'K')
    n = reply_hex(reply, 206, 8) + reply_hex(reply, 216, 8);
  simple_request(&c, 'B');
  return n;
}

}  // namespace tlmd::testing
