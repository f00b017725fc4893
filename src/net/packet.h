// The 512-byte datagram every client, peer and this server exchange.
//
// Fields are fixed: chars, hex(N) texts, little-endian binary(N) numbers and
// bounded texts at the offsets below. This module owns the codecs, the tables
// of request codes and status letters, the reply builders and the reply
// memory (last reply per client, resent when a client repeats a request).
// Nothing here allocates per packet.
#pragma once

#include <cstdint>

namespace tlmd::net {

inline constexpr int kPacketSize = 512;

struct Packet_t {
  unsigned char b[kPacketSize];
};

// Field offsets and widths shared by every packet.
inline constexpr int kOffVersion = 0;
inline constexpr int kOffSequence = 1;
inline constexpr int kOffMarker = 2;  // request: reconnect marker; reply: code answered
inline constexpr int kOffStatus2 = 3;
inline constexpr int kOffCode = 4;  // request: code; reply: status letter
inline constexpr int kOffMasterFlag = 5;
inline constexpr int kOffHandle = 6, kLenHandle = 2;
inline constexpr int kOffStamp = 8, kLenStamp = 12;
inline constexpr int kOffFeature = 38, kLenFeature = 32;
inline constexpr int kOffReqData = 70, kLenReqData = 20;
inline constexpr int kOffInfoText = 70, kLenInfoText = 94;
inline constexpr int kOffUser = 90, kLenUser = 10;
inline constexpr int kOffHost = 100, kLenHost = 64;
inline constexpr int kOffCid = 164, kLenCid = 4;
inline constexpr int kOffPid = 168, kLenPid = 6;
inline constexpr int kOffReqExtra = 174, kLenReqExtra = 8;
inline constexpr int kOffRemaining = 182, kLenRemaining = 8;
inline constexpr int kOffArg = 190, kLenArg = 32;
inline constexpr int kOffMessage = 224, kLenMessage = 126;
inline constexpr int kLenLongText = 277;  // GETLOGFILE and release replies, 224..500
inline constexpr int kOffDisplay = 350, kLenDisplay = 64;
inline constexpr int kOffCriteria = 414, kLenCriterion = 16, kMaxCriteria = 6;
inline constexpr int kOffSenderAddr = 506, kLenSenderAddr = 4;

// The accepted version letters of byte 0.
inline constexpr const char kVersions[] = "GFEDC";

// Request codes (byte 4 of a request).
enum RequestCode : char {
  kGetData = '<',
  kPutData = '>',
  kBye = 'B',
  kLog = 'C',
  kDie = 'D',
  kGetLicense = 'G',
  kInit = 'I',
  kLogWithDateUser = 'L',
  kPing = 'P',
  kGetVerbosity = 'Q',
  kReturn = 'R',
  kUlist = 'U',
  kAlive = 'V',
  kGetHoldBy = 'Y',
  kZeroLog = 'Z',
  kGetLogFile = 'a',
  kBury = 'b',
  kDump = 'd',
  kSetHold = 'h',
  kFeatureInfo = 'i',
  kGetHold = 'j',
  kLogWithDate = 'l',
  kMessage = 'm',
  kPackInfo = 'p',
  kRelease = 'r',
  kVerbose = 'v',
  kWhereRU = 'w',
  kSetHoldBy = 'y',
  kSetZombie = 'z',
  kDropped = '#',
};

struct RequestName {
  char code;
  const char* name;
};
// Every request code with the server's own name for it.
extern const RequestName kRequestNames[];
extern const int kRequestNameCount;
// The name of a request code, or nullptr for a code the server does not know.
const char* request_name(char code);

// Reply status letters (byte 4 of a reply).
enum StatusLetter : char {
  kStOk = 'K',
  kStFailed = 'F',
  kStWait = 'W',
  kStError = 'e',
  kStWalkingDead = 'S',
  kStDead = 't',
  kStNone = 'N',
  kStQueued = 'q',
  kStNoMaster = 'M',
  kStNotMaster = 'm',
  kStHere = 'H',
  kStTransfer = 'T',
  kStPing = 'P',
  kStInfoEnd = 'E',
  kStInfoNone = 'I',
  kStInfoNotFound = 'n',
  kStNoData = 'r',
  kStNotStored = 'w',
};

// hex(N): lower-case hex text without leading zeros, left-aligned, zero
// padded, no terminator when full; a negative value is written as its 32-bit
// two's complement; a longer text is cut to its first width digits.
void hex_put(unsigned char* field, long value, int width);
// Reads at most width bytes with util::hex_value; an empty field reads 0.
int32_t hex_get(const unsigned char* field, int width);
// binary(N), 1 <= width <= 4, least significant byte first.
void le_put(unsigned char* field, uint32_t value, int width);
uint32_t le_get(const unsigned char* field, int width);
// Copies at most width bytes of src (nullptr = ""), zero-pads a shorter
// text to width, and writes a terminator at dest[width] when src has width
// or more characters: dest holds width + 1 bytes.
void text_put(unsigned char* dest, const char* src, int width);
// Writes src into a packet field of exactly width bytes: at most width
// characters, zero padded, unterminated when full; never touches the byte
// after the field, which belongs to the next one.
void field_put(unsigned char* field, const char* src, int width);
// Copies a text field of width bytes into out (width + 1 bytes), stopping at
// the first zero byte, and terminates it.
void text_get(char* out, const unsigned char* field, int width);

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
