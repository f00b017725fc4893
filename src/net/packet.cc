/*
 * Builds the server's replies, sends them and repeats the last one on demand, next to the field
 * encodings they are written with. A reply starts in make_reply, which takes the client id and
 * stamp counter from reply_state, and leaves through send_reply, which may keep a copy in the
 * client's record. resend_reply sends that copy again. The current client id and the reply address
 * have to be set for the request at hand before a reply is built or sent.
 */
#include "net/packet.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "clients/clients.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "tlmd/server.h"
#include "util/clock.h"
#include "util/util.h"

namespace tlmd::net {

constexpr RequestName kRequestNames[] = {
    {kGetData, "GETDATA"},
    {kPutData, "PUTDATA"},
    {kBye, "BYE"},
    {kLog, "LOG"},
    {kDie, "DIE"},
    {kGetLicense, "GETLICENSE"},
    {kInit, "INIT"},
    {kLogWithDateUser, "LOG_WITH_DATE_USER"},
    {kPing, "PING"},
    {kGetVerbosity, "GET_VERBOSITY"},
    {kReturn, "RETURN"},
    {kUlist, "ULIST"},
    {kAlive, "ALIVE"},
    {kGetHoldBy, "GETHOLDBY"},
    {kZeroLog, "ZEROLOG"},
    {kGetLogFile, "GETLOGFILE"},
    {kBury, "BURY"},
    {kDump, "DUMP"},
    {kSetHold, "SETHOLD"},
    {kFeatureInfo, "FEATUREINFO"},
    {kGetHold, "GETHOLD"},
    {kLogWithDate, "LOG_WITH_DATE"},
    {kMessage, "MESSAGE"},
    {kPackInfo, "PACKINFO"},
    {kRelease, "WRMC_WRMD_RELEASE"},
    {kVerbose, "VERBOSE"},
    {kWhereRU, "WHERERU"},
    {kSetHoldBy, "SETHOLDBY"},
    {kSetZombie, "SETZOMBIE"},
};
constexpr int kRequestNameCount = static_cast<int>(std::size(kRequestNames));

// Shared by the reply functions below: the client id and session flag steer where a reply is
// remembered, while the stamp counter runs on from one reply to the next.
ReplyState reply_state;

namespace {

// Keeps a binary(N) width inside 1..4; other widths are a caller's mistake.
int binary_width(int width) {
  assert(width >= 1 && width <= 4);
  if (width < 1) return 1;
  return width > 4 ? 4 : width;
}

// The next stamp counter value: 1..255, then back to 0.
int next_stamp(int counter) {
  // 254 gives 255, and 255 gives 0. A negative or too large counter also restarts at 0, so the
  // value always fits the two hex digits of the stamp.
  int next = counter + 1;
  return (next < 0 || next > 255) ? 0 : next;
}

}  // namespace

const char* request_name(char code) {
  for (const RequestName& entry : kRequestNames) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

void hex_put(unsigned char* field, long value, int width) {
  if (width <= 0) return;
  // At most 8 digits: the value is taken as 32 bits, negatives as their
  // two's complement.
  char digits[12];
  // Eight digits and the terminator fit in digits; -1 comes out as "ffffffff".
  std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(static_cast<uint32_t>(value)));
  size_t len = std::strlen(digits);
  size_t keep = len < static_cast<size_t>(width) ? len : static_cast<size_t>(width);
  // Clears the whole field first, so no digits of an earlier, longer value remain behind a shorter
  // one.
  std::memset(field, 0, static_cast<size_t>(width));
  std::memcpy(field, digits, keep);
}

int32_t hex_get(const unsigned char* field, int width) {
  char text[kPacketSize + 1];
  text_get(text, field, width < kPacketSize ? width : kPacketSize);
  return util::hex_value(text);
}

void le_put(unsigned char* field, uint32_t value, int width) {
  width = binary_width(width);
  for (int i = 0; i < width; ++i) field[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t le_get(const unsigned char* field, int width) {
  width = binary_width(width);
  uint32_t value = 0;
  // Bytes 34 12 give 0x12 after the first step and 0x1234 after the second.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | field[i];
  return value;
}

void text_put(unsigned char* dest, const char* src, int width) {
  if (width <= 0) return;
  if (src == nullptr) src = "";
  field_put(dest, src, width);
  // A text that fills the field gets its terminator just past it.
  size_t w = static_cast<size_t>(width);
  if (strnlen(src, w) == w) dest[w] = 0;
}

void field_put(unsigned char* field, const char* src, int width) {
  if (width <= 0) return;
  if (src == nullptr) src = "";
  size_t w = static_cast<size_t>(width);
  // A src of width or more characters yields len == w, so the padding below is empty and the field
  // stays unterminated.
  size_t len = strnlen(src, w);
  std::memcpy(field, src, len);
  std::memset(field + len, 0, w - len);
}

void text_get(char* out, const unsigned char* field, int width) {
  if (width <= 0) {
    out[0] = '\0';
    return;
  }
  size_t len = strnlen(reinterpret_cast<const char*>(field), static_cast<size_t>(width));
  std::memcpy(out, field, len);
  out[len] = '\0';
}

// Fills a whole packet, so fields of a particular reply must be added after this call. The status
// goes where a request carries its code, and the request's code goes into the marker.
void make_reply(Packet_t* pkt, char status, unsigned char seq, char code, char version) {
  unsigned char* b = pkt->b;
  std::memset(b, 0, kPacketSize);
  b[kOffVersion] = 'G';
  b[kOffSequence] = seq;
  b[kOffMarker] = static_cast<unsigned char>(code);
  b[kOffCode] = static_cast<unsigned char>(status);
  hex_put(b + kOffCid, reply_state.current_cid, kLenCid);
  le_put(b + kOffSenderAddr, server.my_addr.w[0], kLenSenderAddr);

  // Advances on every reply built, so two replies made within the same second still get different
  // stamps.
  reply_state.stamp_counter = next_stamp(reply_state.stamp_counter);
  char stamp[24];
  // Always ten characters: counter 10 and time 0x5f000000 give "0a5f000000". The cast to 32 bits
  // holds the time to eight digits.
  std::snprintf(stamp, sizeof stamp, "%02x%08lx", static_cast<unsigned>(reply_state.stamp_counter),
                static_cast<unsigned long>(static_cast<uint32_t>(util::now_seconds())));
  // When the stamp fills its field, text_put also zeroes the byte after it, so anything belonging
  // there has to be written later.
  text_put(b + kOffStamp, stamp, kLenStamp);

  // Version 0 means no override and leaves the 'G' set above.
  if (version != 0) b[kOffVersion] = static_cast<unsigned char>(version);
}

void quick_reply(char status, unsigned char seq, char code) {
  Packet_t pkt;
  make_reply(&pkt, status, seq, code, 0);
  // Has to follow make_reply, which zeroes the packet.
  if (code == kAlive) hex_put(pkt.b + kOffPid, static_cast<long>(server.server_pid), kLenPid);
  send_reply(&pkt);
}

void send_reply(const Packet_t* pkt) {
  const unsigned char* b = pkt->b;
  long cid = reply_state.current_cid;
  if (server.verbosity >= 6) {
    logging::log_event(cid, nullptr, 1, "SEND [%c] #%d RP %c", b[kOffVersion], b[kOffSequence],
                       b[kOffCode]);
  }
  // ALIVE replies are not remembered, so a repeated request after an ALIVE
  // still gets the reply it had before.
  if (b[kOffMarker] != kAlive && reply_state.session_checked && clients::cid_in_table(cid)) {
    // Indexing rec is valid only because cid_in_table has accepted the id.
    clients::Client& rec = clients::client_table.rec[cid];
    // A full copy, since the caller's packet may be a local one, as in quick_reply.
    rec.last_reply = *pkt;
    rec.last_seq = b[kOffSequence];
  }
  // A queued send copies the packet too, so pkt need not outlive this call.
  send_packet(server.server_socket, pkt, endpoint.reply_addr);
}

// Sends the stored bytes unchanged, with their old sequence and stamp; the counter does not
// advance. An id outside the table has no record, so nothing is sent.
void resend_reply() {
  long cid = reply_state.current_cid;
  if (!clients::cid_in_table(cid)) return;
  const Packet_t& last = clients::client_table.rec[cid].last_reply;
  if (server.verbosity >= 6) {
    logging::log_event(cid, nullptr, 1, "RESEND [%c] #%d RP %c", last.b[kOffVersion],
                       last.b[kOffSequence], last.b[kOffCode]);
  }
  // The address is that of the current request, not one saved with the reply.
  send_packet(server.server_socket, &last, endpoint.reply_addr);
}

}  // namespace tlmd::net
