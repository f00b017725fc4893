// The server's UDP endpoint: the port choice, the bound socket, the wait for
// a readable socket and the receive and send of one 512-byte datagram.
//
// Failures of the sockets layer go to the debug trace, never to the log;
// the caller decides what a failure at start-up means.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "net/addr.h"
#include "net/packet.h"

namespace tlmd::net {

// Starts the sockets layer: always succeeds on POSIX (0).
int WINsock();
// Releases the sockets layer (nothing to do on POSIX).
void WINsock_cleanup();
// The port of service for "udp" in the services database, 0 when none.
int lookup_service_port(const char* service);
// The host's own name (at most 64 characters), asked twice when the first
// answer is empty; "" when it cannot be had.
void local_host_name(char* out, int out_size);
// Creates the server socket (server.server_socket) bound to all interfaces
// on server_port. False with the reason in why ("Could not open socket",
// "%s is already running (%s)") when it cannot; the socket, when made, is
// left open for the fatal exit to close.
bool open_endpoint(char* why, size_t why_size);
// wait_readable's answer when the server thread was woken for the service's
// controls (platform::wake_server).
inline constexpr int kWoken = 2;
// Waits up to secs seconds for sock to become readable, resuming after EINTR
// with the seconds left. 1 when readable, 0 when the time ran out, kWoken
// when woken, negative on error, -1 for a negative socket. A pending
// termination signal is served (the server exits) while waiting.
int wait_readable(int sock, int secs);
// Receives one datagram into pkt (the rest of the buffer stays as it was)
// and its source into *source. Returns the byte count, or -1 on error; a
// datagram longer than 512 bytes is an error (errno EMSGSIZE).
int receive_packet(int sock, Packet_t* pkt, sockaddr_in* source);
// Sends the 512 bytes of pkt from sock to dest; errors are ignored.
void send_packet(int sock, const Packet_t* pkt, const sockaddr_in& dest);
// Closes a socket when it is open and sets it to -1.
void close_socket(int* sock);

}  // namespace tlmd::net
