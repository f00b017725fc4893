#include "net/request.h"

#include <cstring>

namespace tlmd::net {

namespace {

void decode_header(const unsigned char* b, Request& r) {
  r.version = b[kOffVersion];
  r.seq = b[kOffSequence];
  r.marker = static_cast<char>(b[kOffMarker]);
  r.code = static_cast<char>(b[kOffCode]);
  r.pid = hex_get(b + kOffPid, kLenPid);
  r.cid = hex_get(b + kOffCid, kLenCid);
  r.handle = static_cast<int32_t>(le_get(b + kOffHandle, kLenHandle));
  text_get(r.who.user, b + kOffUser, kLenUser);
  text_get(r.who.host, b + kOffHost, kLenHost);
  text_get(r.who.display, b + kOffDisplay, kLenDisplay);
  text_get(r.feature, b + kOffFeature, kLenFeature);
  text_get(r.message, b + kOffMessage, kLenMessage);
  r.arg = hex_get(b + kOffArg, kLenArg);
  std::memcpy(r.secret, b + kOffSecret, kLenSecret);
  r.secret_ask = b[kOffSecretAsk] == static_cast<unsigned char>(kSecretAsk);
}

void decode_getlicense(const unsigned char* b, Request& r) {
  r.flags = le_get(b + kOffFlags, kLenFlags);
  r.tokens =
      (r.flags & kFlagTokens) != 0 ? static_cast<int32_t>(le_get(b + kOffTokens, kLenTokens)) : 1;
  const unsigned char* rec = b + kOffCriteria;
  // All the slots are copied, even those after a type 0, so readers of the list must stop there
  // themselves.
  for (Criterion& c : r.criteria) {
    c.type = rec[kCriterionType];
    c.op = rec[kCriterionOp];
    text_get(c.value, rec + kCriterionValue, kLenCriterionValue);
    rec += kLenCriterion;
  }
}

// RETURN's argument: 0 or 1 as a byte, else a hex(8) value whose upper half
// counts.
long return_arg(const unsigned char* b) {
  unsigned char first = b[kOffArg];
  // A hex digit is never mistaken for the byte form, since the character '0' is 0x30. The text
  // "00020000" goes on to the shift below and gives 2.
  if (first <= 1) return first;
  return static_cast<long>(static_cast<uint32_t>(hex_get(b + kOffArg, kLenReturnArg)) >> 16);
}

}  // namespace

void decode_request(const Packet_t& pkt, Request& r) {
  const unsigned char* b = pkt.b;
  decode_header(b, r);
  switch (r.code) {
    case kGetLicense:
      decode_getlicense(b, r);
      break;
    case kReturn:
      r.return_arg = return_arg(b);
      break;
    case kPackInfo:
      r.pack_number = static_cast<int32_t>(le_get(b + kOffReqPackNumber, kLenPackNumber));
      r.pack_subnumber = static_cast<int32_t>(le_get(b + kOffReqPackSubnumber, kLenPackNumber));
      break;
    case kPing:
      r.ping_ledger = b[kOffPingLedger];
      r.ping_gen = le_get64(b + kOffPingGen);
      r.ping_seq = le_get64(b + kOffPingSeq);
      break;
    case kAlive:
      r.all_sessions = b[kOffArg] == kAliveAllSessions;
      break;
    case kPutData: {
      r.data_flags = le_get(b + kOffDataFlags, kLenDataFlags);
      const char* data = reinterpret_cast<const char*>(b + kOffData);
      r.data = std::string_view(data, strnlen(data, kMaxPutData));
      break;
    }
    default:
      break;
  }
}

}  // namespace tlmd::net
