// The request dispatcher: one datagram from receive to reply.
//
// process_packet screens every datagram in a fixed order (version, address
// filter, reservation-file check, peer PING, repeated request, master
// check, dead client, WHERERU, session check), decodes it once into a
// net::Request, and routes it by its request code, through the table of
// routes, to the handler that answers it. Who may ask (anyone, or only an
// administrative sender) is part of the route.
#pragma once

#include <netinet/in.h>

#include "net/packet.h"
#include "net/request.h"

namespace tlmd::dispatch {

// Who may make a request: anyone, only an administrative sender (this host,
// or one that matches AdminHosts), or an administrative sender unless the
// request names the requester itself (BURY).
enum class Access { kAnyone, kAdmin, kAdminForOthers };

using Handler = void (*)(const net::Request&);

struct Route {
  char code;
  const char* trace;  // written at verbosity 9 before the handler runs
  Access access;
  Handler handler;
};

// The route of a request code, or nullptr for a code the server does not
// know.
const Route* find_route(char code);

// What the dispatcher asks of the server above it: ending the process (DIE).
// Set by tlmd's connect_layers.
struct DispatchHooks {
  void (*end_server)(const char* why) = nullptr;
};
extern DispatchHooks dispatch_hooks;

// Handles one datagram that arrived on the server socket sock from source.
void process_packet(const net::Packet_t& pkt, const sockaddr_in& source, int sock);

}  // namespace tlmd::dispatch
