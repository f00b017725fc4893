// The datagram transport: server names, the request header, and one
// request's exchange with its retries.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/session.h"

namespace tlm {

namespace {

constexpr int kFallbackPort = 7371;

}  // namespace

int default_port() {
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r("orva_lm", "udp", &entry, buf, sizeof buf, &found) == 0 && found != nullptr)
    return ntohs(static_cast<uint16_t>(found->s_port));
  return kFallbackPort;
}

std::vector<std::string> split_servers(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(item);
  return out;
}

std::string endpoint_name(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

namespace {

// Splits "host" or "host:port" into its parts; the port is the default one
// when none is given. False when the host is empty or the port is not a
// number 1 to 65535.
bool parse_server(const std::string& item, std::string* host, int* port) {
  *host = item;
  *port = 0;
  size_t colon = item.rfind(':');
  if (colon != std::string::npos) {
    *host = item.substr(0, colon);
    std::string digits = item.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *port = std::stoi(digits);
    if (*port <= 0 || *port > 65535) return false;
  } else {
    *port = default_port();
  }
  return !host->empty();
}

}  // namespace

std::string malformed_server(const std::vector<std::string>& servers) {
  for (const std::string& list : servers)
    for (const std::string& item : split_servers(list)) {
      std::string host;
      int port = 0;
      if (!parse_server(item, &host, &port)) return item;
    }
  return "";
}

bool resolve(const std::string& item, Endpoint* out) {
  std::string host;
  int port = 0;
  if (!parse_server(item, &host, &port)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  out->addr = *reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  out->addr.sin_port = htons(static_cast<uint16_t>(port));
  out->name = host + ":" + std::to_string(port);
  return true;
}

Packet build_request(Connection::State& s, char code) {
  namespace net = tlmd::net;
  // 1..255, never 0, never the last one sent, and never the one whose reply
  // the server keeps (its repeat would fetch that old reply).
  unsigned char next = s.seq;
  do {
    next = static_cast<unsigned char>(next == 255 ? 1 : next + 1);
  } while (next == s.seq || next == s.remembered_seq);
  s.seq = next;
  if (code != net::kAlive && code != net::kWhereRU) s.remembered_seq = next;

  Packet p{};
  p.b[net::kOffVersion] = net::kVersionCurrent;
  p.b[net::kOffSequence] = next;
  p.b[net::kOffCode] = static_cast<unsigned char>(code);
  net::le_put(p.b + net::kOffHandle, s.handle, net::kLenHandle);
  net::field_put(p.b + net::kOffUser, s.user.c_str(), net::kLenUser);
  net::field_put(p.b + net::kOffHost, s.host.c_str(), net::kLenHost);
  net::hex_put(p.b + net::kOffCid, s.cid, net::kLenCid);
  net::hex_put(p.b + net::kOffPid, s.pid, net::kLenPid);
  net::field_put(p.b + net::kOffDisplay, s.display.c_str(), net::kLenDisplay);
  if (code != net::kInit) std::memcpy(p.b + net::kOffSecret, s.secret, net::kLenSecret);
  return p;
}

int exchange(Connection::State& s, const sockaddr_in& to, const Packet& req, Packet* reply,
             int tries) {
  using Clock = std::chrono::steady_clock;
  if (s.sock < 0) return kSocketFailure;
  if (tries < 1) tries = 1;
  int timeout_ms = s.opt.timeout_ms > 0 ? s.opt.timeout_ms : 1;
  bool to_current = to.sin_addr.s_addr == s.current.addr.sin_addr.s_addr &&
                    to.sin_port == s.current.addr.sin_port;
  for (int attempt = 0; attempt < tries; ++attempt) {
    ssize_t sent;
    do {
      sent =
          sendto(s.sock, req.b, sizeof req.b, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    // A send refused for lack of buffer space or a route counts as a lost
    // datagram; anything else will not mend by retrying.
    if (sent < 0 && errno != ENOBUFS && errno != EAGAIN && errno != ENETUNREACH &&
        errno != EHOSTUNREACH && errno != ECONNREFUSED)
      return kSendFailure;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{s.sock, POLLIN, 0};
      int n = poll(&pfd, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Packet in{};
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t got =
          recvfrom(s.sock, in.b, sizeof in.b, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 0) continue;  // an ICMP error of an earlier send, or a signal
      // Only the server asked, answering this very request, counts.
      if (got <= tlmd::net::kOffCode || from.sin_addr.s_addr != to.sin_addr.s_addr ||
          from.sin_port != to.sin_port ||
          in.b[tlmd::net::kOffSequence] != req.b[tlmd::net::kOffSequence])
        continue;
      *reply = in;
      if (to_current) s.current_silent = false;
      return kOk;
    }
  }
  if (to_current) s.current_silent = true;
  return kServerDown;
}

bool pause(Connection::State& s, double secs) {
  if (secs <= 0) return !s.stopping;
  auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(secs * 1000));
  std::unique_lock<std::mutex>* mine = s.lock;
  if (mine == nullptr) return !s.stopping;
  s.cv.wait_until(*mine, until, [&] { return s.stopping; });
  // Another thread may have held the mutex meanwhile and left its own lock
  // there.
  s.lock = mine;
  return !s.stopping;
}

long reply_hex(const Packet& p, int offset, int width) {
  return tlmd::net::hex_get(p.b + offset, width);
}

uint32_t reply_le(const Packet& p, int offset, int width) {
  return tlmd::net::le_get(p.b + offset, width);
}

std::string reply_text(const Packet& p, int offset, int width) {
  if (offset < 0 || offset >= tlmd::net::kPacketSize) return "";
  width = std::min(width, tlmd::net::kPacketSize - offset);
  char out[tlmd::net::kPacketSize + 1];
  tlmd::net::text_get(out, p.b + offset, width);
  return out;
}

char letter(const Packet& p) { return static_cast<char>(p.b[tlmd::net::kOffCode]); }

}  // namespace tlm
