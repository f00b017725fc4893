// The wire format: every offset, width, flag bit and letter of the 512-byte
// datagram that clients, peers and servers exchange.
//
// The server, the client library and the command-line tool all read and
// write packets through these names, so a change here reaches every side at
// once. Fields are chars, hex(N) texts, little-endian binary(N) numbers and
// bounded texts; the codecs that read and write them are in net/packet.h.
// This header has no code and includes only the identity widths and the
// status codes.
#pragma once

#include <cstdint>

#include "util/identity.h"
#include "util/status.h"

namespace tlmd::net {

inline constexpr int kPacketSize = 512;

// ---------------------------------------------------------------------------
// The header every packet shares.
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
inline constexpr int kOffUser = 90, kLenUser = util::kUserWidth;
inline constexpr int kOffHost = 100, kLenHost = util::kHostWidth;
inline constexpr int kOffCid = 164, kLenCid = 4;
inline constexpr int kOffPid = 168, kLenPid = 6;
inline constexpr int kOffReqExtra = 174, kLenReqExtra = 8;
inline constexpr int kOffRemaining = 182, kLenRemaining = 8;
inline constexpr int kOffArg = 190, kLenArg = 32;
inline constexpr int kOffMessage = 224, kLenMessage = 126;
inline constexpr int kLenLongText = 277;  // GETLOGFILE and release replies, 224..500
inline constexpr int kOffDisplay = 350, kLenDisplay = util::kDisplayWidth;
inline constexpr int kOffCriteria = 414, kLenCriterion = 16, kMaxCriteria = 6;
inline constexpr int kOffSenderAddr = 506, kLenSenderAddr = 4;

// The version letter a packet is built with, and the accepted letters of
// byte 0.
inline constexpr char kVersionCurrent = 'G';
inline constexpr const char kVersions[] = "GFEDC";
// Byte 2 of a request: the client restores an earlier session.
inline constexpr char kMarkerRestore = 's';
// Byte 2 of a request of a client that registers for the first time.
inline constexpr char kMarkerFresh = 0;
// ALIVE's argument byte at 190: refresh every session of the process.
inline constexpr char kAliveAllSessions = 'A';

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
  kReread = 'X',   // ours: read the pack file again
  kStats = 'c',    // ours: the server's counts since start-up
  kReplica = '=',  // ours: a peer message replicating the master's books
  kDropped = '#',
};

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
  kStOverLimit = 'O',  // ours: a limit of the sender's host or of its data is reached
};

// One reply status letter: the name the server and the tools give it, what
// it says, and the library's status for it when a request does not expect
// it (util/status.h codes; the requests that expect a letter read it
// themselves).
struct StatusLetterRow {
  char letter;
  const char* name;
  const char* meaning;
  int unexpected;
};

// Every reply status letter, in one table.
inline constexpr StatusLetterRow kStatusLetters[] = {
    {kStOk, "ok", "done, or granted", util::kStatusOk},
    {kStFailed, "failed", "unknown request, or the client, hold or zombie operation refused",
     util::kStatusUnavailable},
    {kStWait, "wait", "initialization period; the seconds left follow", util::kStatusError},
    {kStError, "error", "the session check failed, or the request is in error", util::kStatusError},
    {kStWalkingDead, "walking_dead", "ALIVE of a session the server does not know",
     util::kStatusClientInvalid},
    {kStDead, "dead", "the session is dead (buried), or RETURN found no grant",
     util::kStatusClientInvalid},
    {kStNone, "none", "no such feature, or no token available", util::kStatusError},
    {kStQueued, "queued", "queued; the queue position follows", util::kStatusError},
    {kStNoMaster, "no_master", "no master server is known for the pack",
     util::kStatusInsufficientServers},
    {kStNotMaster, "not_master", "this server is not the master for the pack", util::kStatusError},
    {kStHere, "here", "answer to WHERERU", util::kStatusError},
    {kStTransfer, "transfer", "take the request to the master server", util::kStatusError},
    {kStPing, "ping", "a peer's ping", util::kStatusError},
    {kStInfoEnd, "info_end", "information query: past the last record", util::kStatusError},
    {kStInfoNone, "info_none", "information query: nothing at that start", util::kStatusError},
    {kStInfoNotFound, "info_not_found", "information query: no such feature",
     util::kStatusNoSuchFeature},
    {kStNoData, "no_data", "data file not found", util::kStatusError},
    {kStNotStored, "not_stored", "data was not stored", util::kStatusError},
    {kStOverLimit, "over_limit",
     "over a limit of the sender's host (sessions, requests a second) or a client setting above "
     "the most allowed",
     util::kStatusOverLimit},
};

// The row of a status letter, or nullptr for a letter no reply carries.
constexpr const StatusLetterRow* status_letter(char letter) {
  for (const StatusLetterRow& row : kStatusLetters)
    if (row.letter == letter) return &row;
  return nullptr;
}

// Whether a feature is served (INIT and WHERERU replies, byte 3): tokens are
// free for the asker, none are, or the feature has no pack.
enum Availability : char { kAvailFree = 'L', kAvailFull = 'F', kAvailNoPack = 'N' };
// Who is master of the feature's pack (WHERERU reply, byte 5): this server,
// none, or another one; the letters are the status letters that say so.
enum MasterFlag : char { kMasterHere = 0, kMasterNone = kStNoMaster, kMasterOther = kStNotMaster };

// A peer's state as the status check found it.
enum PeerLetter : char { kPeerUp = 'U', kPeerDown = 'D' };
// A server's role in a pack's server list, as logged.
inline constexpr char kRoleLetterMaster = 'M', kRoleLetterShadow = 'S';

// The hex(8) values several replies carry.
inline constexpr int kLenValue = 8;

// ---------------------------------------------------------------------------
// GETLICENSE request: the flags word (binary(4) at 190), the token count
// (binary(4) at 198, read when kFlagTokens is set) and the criteria.
inline constexpr int kOffFlags = kOffArg, kLenFlags = 4;
inline constexpr int kOffTokens = 198, kLenTokens = 4;
inline constexpr uint32_t kFlagTokens = 0x08;
inline constexpr uint32_t kFlagShared = 0x20;
// The parts of the opener's identity a shared grant must match.
inline constexpr uint32_t kMaskUser = 0x100, kMaskHost = 0x200, kMaskDisplay = 0x400;
inline constexpr uint32_t kMaskIdentity = kMaskUser | kMaskHost | kMaskDisplay;
// The mode: the flag bits that are not options.
inline constexpr uint32_t kModeBits = ~(0x04u | kFlagTokens | kFlagShared | kMaskIdentity);
inline constexpr uint32_t kModeRefuse = 0, kModePosition = 0x43, kModeQueue = 0x51;
// The whole flags word of a withdrawal from the queue.
inline constexpr uint32_t kWithdraw = 0x55;
// Flags a reconnecting client may use and still skip the initialization
// period.
inline constexpr uint32_t kReconnectFlags = 0x72c;

// One selection criterion: type, operator and a 14-character value.
inline constexpr int kCriterionType = 0, kCriterionOp = 1, kCriterionValue = 2;
inline constexpr int kLenCriterionValue = kLenCriterion - kCriterionValue;
// Type 0 ends the list; kCriterionVendor + k compares vendor-data field k.
inline constexpr unsigned char kCriterionVendor = 0x80;
// How a field compares with the value.
enum CriterionOp : unsigned char {
  kOpAny = 0,
  kOpLess = 1,
  kOpLessEqual = 2,
  kOpEqual = 3,
  kOpGreaterEqual = 4,
  kOpGreater = 5,
  kOpWithin = 6,    // the field occurs in the value
  kOpContains = 7,  // the value occurs in the field
};

// GETLICENSE reply 'K': the slot at 164 (as the CID field), hex(8) 0 at 190,
// the pack's server count hex(8) at 198, tokens over the soft limit
// binary(4) at 206. 'q' and 'N' carry a hex(8) value at 190.
inline constexpr int kOffGrantServers = 198, kOffGrantOver = 206, kLenGrantOver = 4;

// RETURN request: 0 or 1 as a byte at 190, else a hex(8) value whose upper
// half counts.
inline constexpr int kLenReturnArg = 8;

// INIT reply: the peers' IPv4 addresses, binary(4) each from 224; 70 fill
// 224..503 and leave the sender address at 506 intact.
inline constexpr int kOffInitPeers = kOffMessage, kLenInitPeer = 4, kMaxInitPeers = 70;
// A 'T' reply: the master's IPv4 address, binary(4) at 224.
inline constexpr int kOffMasterAddr = kOffMessage;
inline constexpr int kLenMasterAddr = 4;

// WHERERU reply: tokens available hex(32) at 190, peer count binary(2) at 414.
inline constexpr int kOffWhereAvailable = kOffArg, kLenWhereAvailable = kLenArg;
inline constexpr int kOffPeerCount = 414, kLenPeerCount = 2;

// PING: the sender's host name, and what it says of its books: its ledger
// letter ('M' master, 'C' a complete copy, 'I' an incomplete one), the
// ledger's generation and the number of its last record (binary(8) each).
inline constexpr int kOffPingName = kOffHost, kLenPingName = kLenHost;
inline constexpr int kOffPingLedger = 190, kOffPingGen = 191, kOffPingSeq = 199;

// Replication ('=', a peer message): byte 8 says what it is, binary fields
// follow, records fill 44 up to the MAC trailer at 414 (replica/replica.h).
inline constexpr int kOffReplKind = 8, kOffReplGen = 9, kOffReplSeq = 17, kOffReplCount = 25,
                     kOffReplPart = 27, kOffReplParts = 31, kOffReplAt = 35, kOffReplRecords = 44,
                     kEndReplRecords = 414;

// The hold and zombie requests: hex(32) argument at 190; GETHOLD and
// GETHOLDBY answer binary(4) at 190 (GET_VERBOSITY too).
inline constexpr int kOffValue32 = kOffArg, kLenValue32 = 4;

// ---------------------------------------------------------------------------
// Information queries. ULIST, FEATUREINFO and PACKINFO take hex(32) at 190
// (the start CID or the ordinal); PACKINFO the number and subnumber,
// binary(4) at 206 and 216.
inline constexpr int kOffReqPackNumber = 206, kOffReqPackSubnumber = 216;

// ULIST reply.
inline constexpr int kOffGroup = 70, kLenGroup = 20;
inline constexpr int kOffAliveTime = 174, kOffStartedTime = 182, kLenTime = 8;
inline constexpr int kOffClientState = 190, kOffHoldUntil = 191;
inline constexpr int kOffSlotTokens = 206;
inline constexpr int kOffUlistNumber = 216, kOffUlistSubnumber = 220;
// ULIST: when the grant was made, hex(8) seconds since 1970 (ours; a server
// that does not send it leaves the bytes zero).
inline constexpr int kOffGrantSince = 228;
// The slot's tokens, binary(4); a pack number or subnumber, binary(4) each
// (here, in FEATUREINFO and PACKINFO replies and in the PACKINFO request).
inline constexpr int kLenSlotTokens = 4, kLenPackNumber = 4;
inline constexpr int kOffLid = 224, kLenLid = 2, kOffShareCount = 226, kLenShareCount = 2;
// A holder's state in a ULIST reply.
enum HolderState : char { kHolderConnected = 'C', kHolderHeld = 'H', kHolderNoMaster = 'D' };

// FEATUREINFO and PACKINFO replies.
inline constexpr int kOffLicenses = 190, kOffTotalResv = 198, kOffInUseResv = 206,
                     kOffInUseFree = 216;
inline constexpr int kOffAlias = 224, kLenAlias = 32;
inline constexpr int kOffSoftLimit = 430;
inline constexpr int kOffPackNumber = 438, kOffPackSubnumber = 442;
inline constexpr int kOffReserved = 478, kOffAvailable = 486;
inline constexpr int kLenCount = 8;
// A token count of this value means an unlimited pack, shown as "U".
inline constexpr int32_t kUnlimited = 0x0FFFFFFF;

// ---------------------------------------------------------------------------
// STATS (ours). The request names a feature at 38, or leaves it empty and
// gives a page index, hex(32) at 190: 0 the server's counts, 1 the requests
// by code, 2 the replies by status letter, 3 on the features in name order.
// A page past the last is answered 'E', an unknown feature 'n'.
//
// Reply 'K': one page. Its kind at 190, the count of its entries binary(1)
// at 191, and from 192 the entries, each a key byte and a binary(8) count.
// A feature page carries the feature's name at 38; the server page carries
// the group-master letter at 5, as WHERERU does.
inline constexpr int kOffStatsIndex = kOffArg;
inline constexpr int kOffStatsKind = 190, kOffStatsCount = 191, kOffStatsEntries = 192;
inline constexpr int kLenStatsKey = 1, kLenStatsValue = 8;
inline constexpr int kLenStatsEntry = kLenStatsKey + kLenStatsValue;
inline constexpr int kMaxStatsEntries = (kOffSenderAddr - kOffStatsEntries) / kLenStatsEntry;
enum StatsPage : char {
  kPageServer = 'G',
  kPageRequests = 'Q',  // keys: request codes; kStatsOtherCode sums the unknown ones
  kPageReplies = 'A',   // keys: status letters
  kPageFeature = 'F',
};
inline constexpr long kStatsPageServer = 0, kStatsPageRequests = 1, kStatsPageReplies = 2,
                      kStatsFirstFeature = 3;
inline constexpr char kStatsOtherCode = '?';
// The keys of the server page.
enum ServerStat : char {
  kStatUptime = 'u',        // seconds since start-up
  kStatStarted = 's',       // start-up, seconds since 1970
  kStatResent = 'r',        // replies sent again to a repeated request
  kStatDropVersion = 'v',   // datagrams dropped: unknown version letter
  kStatDropFilter = 'f',    // ... refused by the address filter
  kStatDropClient = 'c',    // ... failed the session check
  kStatDropLong = 'l',      // ... longer than a packet
  kStatDropPing = 'G',      // ... PINGs from no peer, or failing the group key
  kStatClients = 'n',       // sessions registered now
  kStatClientsMax = 'm',    // the most there were at once
  kStatZombies = 'z',       // silent sessions buried
  kStatHoldsExpired = 'h',  // holds that ran out
  kStatPeers = 'P',         // servers in the peer table, this one included
  kStatPeersUp = 'p',       // those of them up
  kStatFeatures = 'F',      // features in the catalogue
  kStatUsageEvents = 'U',   // usage history events recorded
  kStatUsageLost = 'L',     // usage history events lost (queue full, database not written)
  // Refused over a limit.
  kStatLimitSessions = 'H',  // INITs: the host has its most sessions
  kStatLimitRate = 'I',      // INITs and PUTDATAs: over the host's request rate
  kStatLimitReplies = 'A',   // datagrams of no session left unanswered: the host's reply rate
  kStatLimitTimers = 'T',    // SETZOMBIE and SETHOLD longer than the most allowed
  kStatLimitData = 'D',      // PUTDATAs over a data quota
};
// The keys of a feature page.
enum FeatureStat : char {
  kStatGrants = 'g',
  kStatReturns = 'R',
  kStatDenials = 'N',   // requests refused with 'N'
  kStatQueued = 'q',    // requests that joined the wait queue
  kStatQueueNow = 'w',  // clients in the wait queue now
  kStatInUse = 'i',     // tokens in use now
};

// ---------------------------------------------------------------------------
// Authentication (ours).
//
// The session secret: INIT asks for one with kSecretAsk at kOffSecretAsk;
// the 'K' reply then carries kSecretAsk there too and 16 random bytes at
// kOffSecret, and every later request of the session repeats those bytes at
// kOffSecret. The bytes 20..37 are left unused by every other request and
// reply.
inline constexpr int kOffSecret = 20, kLenSecret = 16;
inline constexpr int kOffSecretAsk = 36;
inline constexpr char kSecretAsk = 'S';
// INIT refused because the server requires a session secret and the
// request asked for none: 'e' with this letter at 3.
inline constexpr char kSecretRequired = 'S';

// The MAC trailer of administrative requests (with the administration key)
// and of datagrams between peers (with the group key), in bytes neither
// uses (GETLICENSE's criteria): a tag, the sender's wall clock in
// milliseconds since 1970 binary(8), a random nonce and crypto_auth
// (HMAC-SHA-512-256) over all 512 bytes with the MAC field zeroed.
inline constexpr int kOffAuthTag = 414, kLenAuthTag = 2;
inline constexpr int kOffAuthStamp = 416, kLenAuthStamp = 8;
inline constexpr int kOffAuthNonce = 424, kLenAuthNonce = 16;
inline constexpr int kOffAuthMac = 440, kLenAuthMac = 32;
inline constexpr const char kAuthTag[] = "A1";
// The requests that change the server or show all of it: served only for
// an administrator (BURY only when it names another session).
inline constexpr const char kAdminCodes[] = {'D', 'd', 'v', 'X', 'Z', 'b', 0};

// ---------------------------------------------------------------------------
// The data store. PUTDATA: flags binary(4) at 174, the text from 190 to the
// first zero byte or the end of the packet. GETDATA 'K': at most 300 bytes
// of the data at 190.
inline constexpr int kOffDataFlags = kOffReqExtra, kLenDataFlags = 4;
inline constexpr uint32_t kDataRaw = 1;     // no header lines
inline constexpr uint32_t kDataDelete = 2;  // delete the file instead of writing
inline constexpr int kOffData = kOffArg;
inline constexpr int kMaxPutData = kPacketSize - kOffData;
inline constexpr int kMaxGetData = 300;

}  // namespace tlmd::net
