// The request record: one datagram as every handler sees it.
//
// The dispatcher decodes each datagram once into a Request (the header, the
// fields of the request's own code, who sent it and when) and passes it as
// const Request& to the handler its code routes to. No handler reads the
// datagram itself. The reply goes where r.reply says; the helpers below
// answer r with its own sequence and code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "net/auth.h"
#include "net/packet.h"
#include "net/protocol.h"
#include "net/reply.h"
#include "util/addr.h"
#include "util/identity.h"

namespace tlmd::net {

// One selection criterion of a GETLICENSE request.
struct Criterion {
  unsigned char type;  // 0 ends the list; kCriterionVendor + k compares vendor-data field k
  unsigned char op;    // CriterionOp
  char value[kLenCriterionValue + 1];  // terminated
};

struct Request {
  // The header. Texts are bounded copies of the packet's fields, always
  // terminated.
  unsigned char version = 0;
  unsigned char seq = 0;
  char marker = 0;  // kMarkerRestore when the client restores an earlier session
  char code = 0;
  long cid = 0;
  int32_t pid = 0;
  int32_t handle = 0;
  util::Identity who{};  // a PING's host is the peer's name
  char feature[kLenFeature + 1] = "";
  char message[kLenMessage + 1] = "";
  long arg = 0;  // hex(32) at 190: hold, zombie, BURY's CID, ULIST's start, an ordinal

  // GETLICENSE.
  uint32_t flags = 0;
  long tokens = 1;  // as read: 1 unless kFlagTokens gives a count
  Criterion criteria[kMaxCriteria]{};
  // RETURN: the value its trace line shows.
  long return_arg = 0;
  // PACKINFO.
  int32_t pack_number = 0;
  int32_t pack_subnumber = 0;
  // ALIVE: refresh every session of the process first.
  bool all_sessions = false;
  // PUTDATA: the flags and the text (up to its first zero byte).
  uint32_t data_flags = 0;
  std::string_view data;

  // The session secret the request carries at kOffSecret (all zero when
  // none), and INIT's ask for one.
  unsigned char secret[kLenSecret]{};
  bool secret_ask = false;

  // PING: what the peer says of its books (its ledger letter, generation
  // and last record number).
  unsigned char ping_ledger = 0;
  uint64_t ping_gen = 0;
  uint64_t ping_seq = 0;

  // What the dispatcher learnt.
  util::Addr_t sender{};    // the datagram's source (127.0.0.1 = my_addr)
  uint32_t source_net = 0;  // the source address in network byte order
  bool local = false;       // the sender is this host
  time_t now = 0;           // when the packet arrived
  long remaining = 0;       // seconds left of the initialization period
  // The MAC trailer, checked by the dispatcher for administrative requests
  // (with the administration key) and PINGs (with the group key); kNone
  // when not checked.
  AuthCheck auth{};
  bool authenticated = false;  // an administrative request whose MAC, stamp and nonce passed
  ReplyTo* reply = nullptr;
};

// Decodes the header and the request's own fields of pkt into r; the
// context fields (sender onwards) are left as they are. data points into
// pkt, which must outlive r's use.
void decode_request(const Packet_t& pkt, Request& r);

// Answers r with a header-only reply of its own sequence and code.
inline void quick_reply(const Request& r, char status) {
  quick_reply(*r.reply, status, r.seq, r.code);
}
// Builds the header of a reply to r in pkt.
inline void make_reply(const Request& r, Packet_t* pkt, char status, char version = 0) {
  make_reply(*r.reply, pkt, status, r.seq, r.code, version);
}
// Sends a reply built for r.
inline void send_reply(const Request& r, const Packet_t* pkt) { send_reply(*r.reply, pkt); }

}  // namespace tlmd::net
