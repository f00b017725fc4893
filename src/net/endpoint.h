// The server's UDP endpoint: the port choice, the bound socket, the wait for
// a readable socket, the receive of one datagram or of every datagram that
// is waiting (a batch), and the send of 512-byte datagrams, straight away or
// queued until the end of the batch.
//
// Failures of the sockets layer go to the debug trace, never to the log;
// the caller decides what a failure at start-up means. Only the server
// thread receives; the send queue may also be flushed by the thread that
// ends the process (end_process).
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
// "%s is already running (%s)") when it cannot, and errno the reason; the
// socket, when made, is left open for the fatal exit to close.
bool open_endpoint(char* why, size_t why_size);
// True when a server answers on port of this host: a GET_VERBOSITY sent to
// the loopback address draws a 512-byte reply within wait_ms milliseconds.
// Tells a running server from another program holding the port.
bool server_answers(int port, int wait_ms);
// wait_readable's answer when the server thread was woken for the service's
// controls (platform::wake_server).
inline constexpr int kWoken = 2;
// Waits up to secs seconds for sock to become readable, resuming after EINTR
// with the seconds left. 1 when readable, 0 when the time ran out, kWoken
// when woken, negative on error, -1 for a negative socket. A pending
// termination signal is served (the server exits) while waiting.
int wait_readable(int sock, int secs);
// wait_readable with the wait in milliseconds.
int wait_readable_ms(int sock, long ms);
// Receives one datagram into pkt (the rest of the buffer stays as it was)
// and its source into *source. Returns the byte count, or -1 on error; a
// datagram longer than 512 bytes is an error (errno EMSGSIZE).
int receive_packet(int sock, Packet_t* pkt, sockaddr_in* source);

// Most datagrams one receive_batch takes.
inline constexpr int kBatchMax = 32;
// One received datagram: its bytes (zero past its length), its source, and
// error 0, or the errno of a failed receive or of a datagram longer than
// 512 bytes (EMSGSIZE); such an item carries no packet.
struct Datagram {
  Packet_t pkt;
  sockaddr_in source;
  int length;
  int error;
};
// The datagrams of one receive_batch, handled in order from next.
struct Batch {
  Datagram items[kBatchMax];
  int count = 0;
  int next = 0;
};
// Takes every datagram waiting on sock, up to kBatchMax, without waiting,
// into batch (count and next = 0 set). Returns count: 0 when none waits; a
// failed receive with nothing taken is one item with its error.
int receive_batch(int sock, Batch* batch);

// Sends the 512 bytes of pkt from sock to dest; errors are ignored. While
// sends on sock are queued (queue_sends) it is queued instead, in order,
// and leaves at the next flush_sends.
void send_packet(int sock, const Packet_t* pkt, const sockaddr_in& dest);
// From now on send_packet queues what is sent on sock (-1: nothing), and
// logging::log_flush flushes the queue before the log lines. A queue
// holding sends of another socket is flushed first.
void queue_sends(int sock);
// Sends count datagrams (pkts[i] to dests[i]) at once, ahead of what waits
// in the queue: what must be out before the queued replies are.
void send_ahead(int sock, const Packet_t* const* pkts, const sockaddr_in* dests, int count);
// Sends every queued datagram, in order, with as few system calls as it
// can; a datagram the system will not take is traced and dropped (the
// client repeats its request). Safe to call from any thread.
void flush_sends();
// Datagrams queued and not yet sent.
int queued_sends();
// Closes a socket when it is open and sets it to -1.
void close_socket(int* sock);

}  // namespace tlmd::net
