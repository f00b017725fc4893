// The server's replies: the header every reply carries, where it goes and
// the reply memory (the last reply of each client, resent when a client
// repeats a request).
#pragma once

#include "net/packet.h"
#include "net/reply.h"

namespace tlmd::net {

// The identity that every reply carries and the reply memory works from:
// the current request's CID and where replies go. The dispatcher sets it for
// each packet.
struct ReplyState {
  long current_cid = 0;
  // The request passed the session check of current_cid (or registered it):
  // only then is its reply remembered, so that a packet naming someone
  // else's CID cannot replace that client's last reply.
  bool session_checked = false;
  int stamp_counter = 0;
};
extern ReplyState reply_state;

// Builds a reply header in pkt: all zero, 'G', sequence, the code answered,
// the status, the current CID at 164, my_addr at 506, the stamp at 8, and
// byte 0 = version when version is not 0.
void make_reply(Packet_t* pkt, char status, unsigned char seq, char code, char version);
// Builds a header-only reply (server_pid at 168 for code 'V') and sends it.
void quick_reply(char status, unsigned char seq, char code);
// Logs at verbosity 6, remembers the reply for the current CID (except ALIVE
// replies, and replies to requests that did not pass the session check) and
// sends it to the current request's sender.
void send_reply(const Packet_t* pkt);
// Sends the current client's remembered reply again, unchanged.
void resend_reply();

}  // namespace tlmd::net
