// The server's replies: the header every reply carries, where it goes and
// the reply memory (the last reply of each client, resent when a client
// repeats a request).
//
// A ReplyTo travels with each request (net/request.h): the dispatcher fills
// it from the datagram's source, and points it at the client record's reply
// memory once the request has passed the session check. Nothing here knows
// the client table.
#pragma once

#include <netinet/in.h>

#include "net/packet.h"

namespace tlmd::net {

// Where the reply to the request in hand goes, and where it is remembered.
struct ReplyTo {
  int sock = -1;       // the server's socket
  sockaddr_in dest{};  // the request's source
  long cid = 0;        // the CID every reply header carries
  // The client's reply memory, set only once the request passed the session
  // check of cid (or registered it), so that a packet naming someone else's
  // CID cannot replace that client's last reply. nullptr: not remembered.
  Packet_t* memory = nullptr;
  unsigned char* memory_seq = nullptr;
};

// The stamp counter every reply header takes its next value from.
struct ReplyState {
  int stamp_counter = 0;
};
extern ReplyState reply_state;

// Back to the state at start-up.
void reset_replies();

// Builds a reply header in pkt: all zero, 'G', sequence, the code answered,
// the status, to.cid at 164, my_addr at 506, the stamp at 8, and byte 0 =
// version when version is not 0.
void make_reply(const ReplyTo& to, Packet_t* pkt, char status, unsigned char seq, char code,
                char version = 0);
// Builds a header-only reply (server_pid at 168 for code 'V') and sends it.
void quick_reply(const ReplyTo& to, char status, unsigned char seq, char code);
// Logs at verbosity 6, remembers the reply in to's memory (except ALIVE
// replies) and sends it to to.dest.
void send_reply(const ReplyTo& to, const Packet_t* pkt);
// Sends the remembered reply of the client whose memory to points at again,
// unchanged; nothing without one.
void resend_reply(const ReplyTo& to);

}  // namespace tlmd::net
