// A protocol client for end-to-end tests: builds any request the server
// knows, keeps one client session (pid, handle, CID, sequence number) and
// exchanges 512-byte datagrams with a server on loopback.
//
// A transaction sends a request and waits for the reply that carries the
// request's sequence number; on a timeout it sends the same bytes again, so
// the server sees a repeated request, exactly as a real client retries.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "net/packet.h"

namespace tlmd::testing {

struct ProtoClient {
  int sock = -1;
  sockaddr_in server{};  // where requests go

  // Session identity, written into every request.
  int32_t pid = 0;        // hex(6) at 168
  uint16_t handle = 1;    // binary(2) at 6
  long cid = 0;           // hex(4) at 164; set from the INIT reply
  unsigned char seq = 0;  // sequence number of the last request built
  char version = 'G';
  std::string user = "tester";
  std::string host = "testhost";
  std::string display = ":0";

  int timeout_ms = 500;  // wait for one reply
  int tries = 4;         // sends of the same request before giving up

  ProtoClient() = default;
  ProtoClient(const ProtoClient&) = delete;
  ProtoClient& operator=(const ProtoClient&) = delete;
  ~ProtoClient();
};

// Opens the client's socket bound to bind_ip (any port) and aims it at
// 127.0.0.1:port. The pid defaults to the test process's own. False on
// failure.
bool client_open(ProtoClient* c, int port, const char* bind_ip = "127.0.0.1");
// Takes sock, an already made UDP socket (for one made in another network
// namespace, say), and aims it at ip:port; the pid is set as client_open sets
// it. The client owns sock from then on, and closes it at once on failure
// (sock < 0 or ip not a dotted IPv4 address).
bool client_attach(ProtoClient* c, int sock, const std::string& ip, int port);
void client_close(ProtoClient* c);

// A request with the session's header: version, the next sequence number
// (never 0, never the previous one), code, handle, user, host, CID, pid and
// display. Other fields are zero.
net::Packet_t request(ProtoClient* c, char code);
// Field setters for a request under construction.
void put_text(net::Packet_t* p, int offset, const std::string& text, int width);
void put_feature(net::Packet_t* p, const std::string& feature);
void put_message(net::Packet_t* p, const std::string& text);
void put_arg_hex(net::Packet_t* p, long value);  // hex(32) at 190
// A PING as a server named name sends it, without a MAC trailer.
net::Packet_t ping_packet(const std::string& name);

// Sends req and waits for its reply (same sequence number); resends the
// same bytes after each timeout. False when no reply came after all tries.
bool transact(ProtoClient* c, const net::Packet_t& req, net::Packet_t* reply);
// Sends raw bytes (any length) without waiting.
bool send_raw(ProtoClient* c, const void* data, size_t len);
// Waits up to timeout_ms for any datagram; false on timeout.
bool receive_any(ProtoClient* c, net::Packet_t* reply, int timeout_ms);

// INIT: builds the request (feature and reconnect marker optional), and on a
// 'K' reply takes the CID the server gave. Returns the reply's status letter,
// or 0 when no reply came.
char client_init(ProtoClient* c, net::Packet_t* reply = nullptr, const std::string& feature = "",
                 char marker = 0);
// A request of the given code with an optional hex(32) argument and message
// text; returns the reply's status letter, or 0 when no reply came.
char simple_request(ProtoClient* c, char code, net::Packet_t* reply = nullptr, long arg = 0,
                    const std::string& message = "");

// Readers of reply fields.
std::string reply_text(const net::Packet_t& p, int offset, int width);
long reply_hex(const net::Packet_t& p, int offset, int width);

}  // namespace tlmd::testing
