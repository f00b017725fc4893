// The receive loop and the request dispatcher.
//
// listen_loop is the server thread's life after start-up: it flushes the
// log, runs the periodic jobs until a datagram is readable, receives it and
// hands it to process_packet. The dispatcher screens and routes every packet;
// until the request handlers exist it drops every packet without a reply.
#pragma once

#include "net/addr.h"
#include "net/packet.h"

namespace tlmd::dispatch {

// Receives and handles packets for ever.
[[noreturn]] void listen_loop();

// Handles one packet from sender; local is true when the sender is this host.
void process_packet(net::Packet_t* pkt, const net::Addr_t& sender, bool local);

}  // namespace tlmd::dispatch
