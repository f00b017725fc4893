/*
 * Plays one client of the server over UDP. A socket is opened or attached first; request() then
 * stamps the session kept in ProtoClient onto a zeroed packet, the setters fill in the rest, and
 * transact() sends it and waits for the reply. Building a request advances the sequence number and
 * sending does not, which ties a reply to its request. client_init() stores the CID it receives,
 * so requests built later carry it.
 */
#include "support/proto.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tlmd::testing {

using net::Packet_t;

ProtoClient::~ProtoClient() { client_close(this); }

bool client_open(ProtoClient* c, int port, const char* bind_ip) {
  // Reopening drops the old socket but leaves the CID and sequence number alone, so a session can
  // go on from a new port.
  client_close(c);
  c->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c->sock < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, bind_ip, &local.sin_addr) != 1 ||
      bind(c->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    client_close(c);
    return false;
  }
  c->server = sockaddr_in{};
  c->server.sin_family = AF_INET;
  c->server.sin_port = htons(static_cast<uint16_t>(port));
  c->server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A pid set by the test beforehand is kept; only 0 is replaced.
  if (c->pid == 0) c->pid = static_cast<int32_t>(getpid());
  return true;
}

bool client_attach(ProtoClient* c, int sock, const std::string& ip, int port) {
  // Attaching the descriptor the client already holds must not close it, or the next line would
  // store a closed one.
  if (c->sock != sock) client_close(c);
  c->sock = sock;
  if (c->sock < 0) return false;
  c->server = sockaddr_in{};
  c->server.sin_family = AF_INET;
  c->server.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &c->server.sin_addr) != 1) {
    client_close(c);
    return false;
  }
  if (c->pid == 0) c->pid = static_cast<int32_t>(getpid());
  return true;
}

void client_close(ProtoClient* c) {
  if (c->sock >= 0) close(c->sock);
  // With -1 here, the destructor or a second call does not close a descriptor number the process
  // may have reused.
  c->sock = -1;
}

void put_text(Packet_t* p, int offset, const std::string& text, int width) {
  net::field_put(p->b + offset, text.c_str(), width);
}

void put_feature(Packet_t* p, const std::string& feature) {
  put_text(p, net::kOffFeature, feature, net::kLenFeature);
}

void put_message(Packet_t* p, const std::string& text) {
  put_text(p, net::kOffMessage, text, net::kLenMessage);
}

net::Packet_t ping_packet(const std::string& name) {
  net::Packet_t p{};
  p.b[net::kOffVersion] = net::kVersionCurrent;
  p.b[net::kOffMarker] = net::kStPing;
  p.b[net::kOffCode] = net::kPing;
  net::field_put(p.b + net::kOffHost, name.c_str(), net::kLenHost);
  return p;
}

void put_arg_hex(Packet_t* p, long value) {
  net::hex_put(p->b + net::kOffArg, value, net::kLenArg);
}

Packet_t request(ProtoClient* c, char code) {
  // Sequence numbers run 1..255: a new request never repeats the last one.
  c->seq = static_cast<unsigned char>(c->seq == 255 ? 1 : c->seq + 1);
  Packet_t p{};
  p.b[net::kOffVersion] = static_cast<unsigned char>(c->version);
  p.b[net::kOffSequence] = c->seq;
  p.b[net::kOffCode] = static_cast<unsigned char>(code);
  net::le_put(p.b + net::kOffHandle, c->handle, net::kLenHandle);
  put_text(&p, net::kOffUser, c->user, net::kLenUser);
  put_text(&p, net::kOffHost, c->host, net::kLenHost);
  net::hex_put(p.b + net::kOffCid, c->cid, net::kLenCid);
  net::hex_put(p.b + net::kOffPid, c->pid, net::kLenPid);
  put_text(&p, net::kOffDisplay, c->display, net::kLenDisplay);
  return p;
}

bool send_raw(ProtoClient* c, const void* data, size_t len) {
  return sendto(c->sock, data, len, 0, reinterpret_cast<const sockaddr*>(&c->server),
                sizeof c->server) == static_cast<ssize_t>(len);
}

bool receive_any(ProtoClient* c, Packet_t* reply, int timeout_ms) {
  pollfd pfd{c->sock, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return false;
  *reply = Packet_t{};
  // An empty datagram counts as received. A short one leaves the rest of the packet zero, and
  // bytes past the packet's size are cut off.
  return recv(c->sock, reply->b, sizeof reply->b, 0) >= 0;
}

// With the defaults a silent server costs 4 waits of 500 ms, about 2 s. Each skipped datagram
// starts a fresh wait, so stale replies can stretch that. A failed send returns at once, without
// using the remaining tries.
bool transact(ProtoClient* c, const Packet_t& req, Packet_t* reply) {
  for (int attempt = 0; attempt < c->tries; ++attempt) {
    if (!send_raw(c, req.b, sizeof req.b)) return false;
    // Replies to earlier requests that arrive late are skipped.
    while (receive_any(c, reply, c->timeout_ms)) {
      if (reply->b[net::kOffSequence] == req.b[net::kOffSequence]) return true;
    }
  }
  return false;
}

char client_init(ProtoClient* c, Packet_t* reply, const std::string& feature, char marker) {
  Packet_t req = request(c, net::kInit);
  put_feature(&req, feature);
  req.b[net::kOffMarker] = static_cast<unsigned char>(marker);
  Packet_t local;
  if (reply == nullptr) reply = &local;
  if (!transact(c, req, reply)) return 0;
  char status = static_cast<char>(reply->b[net::kOffCode]);
  if (status == net::kStOk) c->cid = reply_hex(*reply, net::kOffCid, net::kLenCid);
  return status;
}

char simple_request(ProtoClient* c, char code, Packet_t* reply, long arg,
                    const std::string& message) {
  Packet_t req = request(c, code);
  // An argument of 0 leaves the field as zero bytes; a test that needs a written zero calls
  // put_arg_hex() itself.
  if (arg != 0) put_arg_hex(&req, arg);
  if (!message.empty()) put_message(&req, message);
  Packet_t local;
  if (reply == nullptr) reply = &local;
  if (!transact(c, req, reply)) return 0;
  return static_cast<char>(reply->b[net::kOffCode]);
}

std::string reply_text(const Packet_t& p, int offset, int width) {
  // The length is bounded by width because a field may be full, with no terminating NUL.
  return std::string(
      reinterpret_cast<const char*>(p.b + offset),
      strnlen(reinterpret_cast<const char*>(p.b + offset), static_cast<size_t>(width)));
}

long reply_hex(const Packet_t& p, int offset, int width) {
  return net::hex_get(p.b + offset, width);
}

}  // namespace tlmd::testing
