// The baseline of the benchmark: one thread, one blocking UDP socket on the
// loopback address. It receives a datagram, copies it into a fresh 512-byte
// reply, sets byte 4 to 'K' and sends the reply back. No request/response
// server on one thread can do less per request, so the load generator puts
// tlmd's figures next to this one's.
//
//   echo --port P     (0 or none: any free port, printed on standard output)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/protocol.h"

namespace {

namespace net = tlmd::net;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// The port the echo is asked for, or -1 for a bad command line.
int parse_port(int argc, char** argv) {
  if (argc == 1) return 0;
  if (argc != 3 || std::strcmp(argv[1], "--port") != 0) return -1;
  char* end = nullptr;
  long port = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || port < 0 || port > 65535) return -1;
  return static_cast<int>(port);
}

// A socket bound to 127.0.0.1:port, or -1 (the reason is printed).
int open_socket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("echo: socket");
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("echo: bind");
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int port = parse_port(argc, argv);
  if (port < 0) {
    std::fprintf(stderr, "usage: echo [--port P]\n");
    return 2;
  }
  int fd = open_socket(port);
  if (fd < 0) return 1;
  if (port == 0) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
  }
  // No SA_RESTART: a signal ends the blocking receive, and the loop.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  unsigned char in[2048];
  while (g_stop == 0) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;  // a signal, or an ICMP error of an earlier reply
    unsigned char reply[net::kPacketSize] = {};
    std::memcpy(reply, in, n < net::kPacketSize ? static_cast<size_t>(n) : net::kPacketSize);
    reply[net::kOffCode] = net::kStOk;
    sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
  close(fd);
  return 0;
}
