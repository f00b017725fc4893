// The MAC trailer of a datagram: signing one and checking one.
//
// Administrative requests carry a trailer made with the administration key,
// datagrams between the servers of a group one made with the group key
// (offsets in net/protocol.h). The trailer holds a time stamp and a random
// nonce, so that a receiver can refuse an old datagram and a replayed one;
// the MAC covers all 512 bytes, so no field can be changed on the way.
// Keeping the nonces seen and judging the time stamp is the receiver's job.
// Shared by the server and the client library.
#pragma once

#include <cstdint>

#include "net/packet.h"
#include "util/keyfile.h"

namespace tlmd::net {

// What a datagram's trailer says, once checked.
enum class AuthState : char {
  kNone,   // no trailer
  kBad,    // a trailer whose MAC does not verify with the key (or no key)
  kValid,  // a trailer made with the key
};

struct AuthCheck {
  AuthState state = AuthState::kNone;
  int64_t stamp_ms = 0;                  // the sender's clock, when valid
  unsigned char nonce[kLenAuthNonce]{};  // when valid
};

// Writes a trailer into pkt: the tag, stamp_ms, a new random nonce and the
// MAC over the packet with key. Every other field must be final: a later
// change breaks the MAC.
void auth_sign(Packet_t* pkt, const util::Secret& key, int64_t stamp_ms);
// Checks pkt's trailer against key; pkt is not changed.
AuthCheck auth_check(const Packet_t& pkt, const util::Secret& key);
// True when pkt carries a trailer tag (valid or not).
bool auth_present(const Packet_t& pkt);
// The wall clock in milliseconds since 1970, as trailers stamp it.
int64_t auth_clock_ms();
// True when code is an administrative request code.
bool admin_code(char code);

}  // namespace tlmd::net
