#include "net/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/log.h"
#include "platform/signals.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::net {

namespace {

// Longest host name kept: the packet's host field holds 64 characters.
constexpr size_t kHostNameMax = 64;

// Milliseconds of the monotonic clock: a wall-clock jump must not stretch or
// cut a wait.
long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Asks the system for the host name once; "" when it cannot be had.
void ask_host_name(char* buf, size_t size) {
  buf[0] = '\0';
  if (gethostname(buf, size) != 0) {
    logging::debug_trace(1, "gethostname failed: %s", logging::error_text());
    buf[0] = '\0';
  }
  buf[size - 1] = '\0';  // a cut name need not be terminated
}

}  // namespace

int WINsock() { return 0; }

void WINsock_cleanup() {}

int lookup_service_port(const char* service) {
  if (service == nullptr || service[0] == '\0') return 0;
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(service, "udp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return 0;
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

void local_host_name(char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return;
  char name[256];
  ask_host_name(name, sizeof name);
  if (name[0] == '\0') ask_host_name(name, sizeof name);
  size_t width = static_cast<size_t>(out_size - 1);
  util::copy_cut(out, name, width < kHostNameMax ? width : kHostNameMax);
}

bool open_endpoint(char* why, size_t why_size) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    logging::debug_trace(1, "socket failed: %s", logging::error_text());
    std::snprintf(why, why_size, "Could not open socket");
    return false;
  }
  // Kept before the bind so that the fatal exit closes it when the bind fails.
  server.server_socket = sock;

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(server.server_port));
  any.sin_addr.s_addr = htonl(INADDR_ANY);

  // No SO_REUSEADDR: a second server on the same port has to fail here.
  if (bind(sock, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    int bind_errno = errno;
    logging::debug_trace(1, "bind failed: %s", logging::error_text());
    errno = bind_errno;  // the trace may have touched it
    std::snprintf(why, why_size, "%s is already running (%s)", server.progname.c_str(),
                  logging::error_text());
    return false;
  }
  return true;
}

int wait_readable(int sock, int secs) {
  if (sock < 0) return -1;
  const long long deadline = monotonic_ms() + static_cast<long long>(secs) * 1000;
  bool watch_wake = true;
  for (;;) {
    long long left = deadline - monotonic_ms();
    if (left < 0) left = 0;
    if (left > INT_MAX) left = INT_MAX;  // poll's limit; the loop waits out the rest

    pollfd fds[2] = {{sock, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    int wake = watch_wake ? platform::signal_wake_fd() : -1;
    if (wake >= 0) {
      fds[1].fd = wake;
      count = 2;
    }

    int rc = poll(fds, count, static_cast<int>(left));
    if (rc < 0) {
      if (errno != EINTR) {
        logging::debug_trace(1, "poll failed: %s", logging::error_text());
        return rc;
      }
      if (deadline - monotonic_ms() <= 0) return 0;
      continue;
    }
    if (rc == 0) {
      if (deadline - monotonic_ms() > 0) continue;  // a wait longer than poll can take
      return 0;
    }

    if (count == 2 && fds[1].revents != 0) {
      // A termination signal: serving it normally ends the server. A wake
      // for the service's controls ends the wait. When nothing was pending
      // or the pipe is broken, stop watching it so that it cannot keep the
      // wait spinning.
      bool served = (fds[1].revents & POLLIN) != 0 && platform::signal_serve();
      if (platform::take_wake()) return kWoken;
      if (!served) watch_wake = false;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      errno = EBADF;
      logging::debug_trace(1, "poll failed: %s", logging::error_text());
      return -1;
    }
    // An error condition counts as readable: the receive reports it.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return 1;
  }
}

int receive_packet(int sock, Packet_t* pkt, sockaddr_in* source) {
  *source = sockaddr_in{};
  socklen_t source_len = sizeof *source;
  ssize_t got = recvfrom(sock, pkt->b, kPacketSize, MSG_TRUNC, reinterpret_cast<sockaddr*>(source),
                         &source_len);
  if (got < 0) {
    logging::debug_trace(1, "recvfrom failed: %s", logging::error_text());
    return -1;
  }
  // MSG_TRUNC reports the datagram's real length: a longer one is not a
  // packet of this protocol.
  if (got > kPacketSize) {
    errno = EMSGSIZE;
    logging::debug_trace(1, "recvfrom failed: %s", logging::error_text());
    return -1;
  }
  return static_cast<int>(got);
}

void send_packet(int sock, const Packet_t* pkt, const sockaddr_in& dest) {
  // A lost reply is repeated by the client; nothing to do but trace it.
  if (sendto(sock, pkt->b, kPacketSize, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) <
      0) {
    logging::debug_trace(1, "sendto failed: %s", logging::error_text());
  }
}

void close_socket(int* sock) {
  if (sock == nullptr || *sock < 0) return;
  close(*sock);
  *sock = -1;
}

}  // namespace tlmd::net
