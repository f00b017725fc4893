#include "net/reply.h"

#include <cstdint>
#include <cstring>

#include "log/log.h"
#include "net/endpoint.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/server.h"

namespace tlmd::net {

ReplyState reply_state;

namespace {

// The next stamp counter value: 1..255, then back to 0.
int next_stamp(int counter) {
  int next = counter + 1;
  return (next < 0 || next > 255) ? 0 : next;
}

// The stamp: the counter in 2 and the time in 8 zero-padded lower-case hex
// digits ("%02x%08lx").
constexpr int kCounterDigits = 2;
constexpr int kTimeDigits = 8;
constexpr int kStampDigits = kCounterDigits + kTimeDigits;
static_assert(kStampDigits <= kLenStamp);

// Fills from the last digit backwards, four bits at a time, and writes no terminator. Bits beyond
// the given digits are dropped: 0x2a in two digits gives "2a", and 0x12a would too.
void put_hex_digits(char* out, uint32_t value, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kHex[value & 0xf];
    value >>= 4;
  }
}

void stamp_text(unsigned counter, uint32_t now, char* out) {
  put_hex_digits(out, counter, kCounterDigits);
  put_hex_digits(out + kCounterDigits, now, kTimeDigits);
  out[kStampDigits] = '\0';
}

}  // namespace

void reset_replies() { reply_state = ReplyState{}; }

void make_reply(const ReplyTo& to, Packet_t* pkt, char status, unsigned char seq, char code,
                char version) {
  unsigned char* b = pkt->b;
  std::memset(b, 0, kPacketSize);
  b[kOffVersion] = kVersionCurrent;
  b[kOffSequence] = seq;
  b[kOffMarker] = static_cast<unsigned char>(code);
  b[kOffCode] = static_cast<unsigned char>(status);
  hex_put(b + kOffCid, to.cid, kLenCid);
  le_put(b + kOffSenderAddr, server.my_addr.w[0], kLenSenderAddr);

  reply_state.stamp_counter = next_stamp(reply_state.stamp_counter);
  char stamp[kStampDigits + 1];
  stamp_text(static_cast<unsigned>(reply_state.stamp_counter),
             static_cast<uint32_t>(util::wall_seconds()), stamp);
  text_put(b + kOffStamp, stamp, kLenStamp);

  if (version != 0) b[kOffVersion] = static_cast<unsigned char>(version);
}

void quick_reply(const ReplyTo& to, char status, unsigned char seq, char code) {
  Packet_t pkt;
  make_reply(to, &pkt, status, seq, code);
  if (code == kAlive) hex_put(pkt.b + kOffPid, static_cast<long>(server.server_pid), kLenPid);
  send_reply(to, &pkt);
}

void send_reply(const ReplyTo& to, const Packet_t* pkt) {
  const unsigned char* b = pkt->b;
  if (logging::logs(logging::Level::kReplies)) {
    logging::log_event(to.cid, nullptr, 1, "SEND [%c] #%d RP %c", b[kOffVersion], b[kOffSequence],
                       b[kOffCode]);
  }
  // ALIVE replies are not remembered, so a repeated request after an ALIVE
  // still gets the reply it had before.
  if (b[kOffMarker] != kAlive && to.memory != nullptr) {
    *to.memory = *pkt;
    *to.memory_seq = b[kOffSequence];
  }
  ++counters.replies[b[kOffCode]];
  send_packet(to.sock, pkt, to.dest);
}

void resend_reply(const ReplyTo& to) {
  if (to.memory == nullptr) return;
  const Packet_t& last = *to.memory;
  ++counters.resent;
  if (logging::logs(logging::Level::kReplies)) {
    logging::log_event(to.cid, nullptr, 1, "RESEND [%c] #%d RP %c", last.b[kOffVersion],
                       last.b[kOffSequence], last.b[kOffCode]);
  }
  send_packet(to.sock, &last, to.dest);
}

}  // namespace tlmd::net
