// The receive loop and the request dispatcher.
//
// listen_loop is the server thread's life after start-up: it flushes the
// log, runs the periodic jobs until a datagram is readable, receives it and
// hands it to process_packet. The dispatcher screens every packet in a fixed
// order (version, address filter, reservation-file check, peer PING, repeated
// request, master check, dead client, WHERERU, session check) and routes it
// by its request code to its handler, which answers it.
#pragma once

#include <cstdint>
#include <ctime>

#include "net/addr.h"
#include "net/packet.h"

namespace tlmd::dispatch {

// The values taken from a request's header, and what the dispatcher learnt
// about it, as the handlers see them. Texts are bounded copies of the
// packet's fields, always terminated.
struct Request {
  net::Packet_t* pkt = nullptr;  // the request; replies may be built in it
  net::Addr_t sender{};          // the datagram's source (127.0.0.1 = my_addr)
  bool local = false;            // the sender is this host
  time_t now = 0;                // when the packet arrived
  long remaining = 0;            // seconds left of the initialization period
  unsigned char seq = 0;
  char marker = 0;  // 's' when the client restores an earlier session
  char code = 0;
  int32_t pid = 0;
  long cid = 0;
  int32_t handle = 0;
  char user[net::kLenUser + 1] = "";
  char host[net::kLenHost + 1] = "";
  char display[net::kLenDisplay + 1] = "";
  char feature[net::kLenFeature + 1] = "";
  char message[net::kLenMessage + 1] = "";
};

// Receives and handles packets for ever.
[[noreturn]] void listen_loop();

// Handles one packet from sender; local is true when the sender is this host.
void process_packet(net::Packet_t* pkt, const net::Addr_t& sender, bool local);

// During the initialization period answers the request 'W' with the seconds
// left and returns true; false once the period is over.
bool too_soon(time_t now, unsigned char seq, char code);
// Seconds left of the initialization period, or of the wait after taking
// over as group master when that is longer; 0 when neither runs.
long init_remaining(time_t now);

// Logs "Unknown request" and answers 'F'.
void unknown_request(char code, unsigned char seq);

}  // namespace tlmd::dispatch
