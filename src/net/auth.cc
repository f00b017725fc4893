/*
 * Seals a packet with libsodium's keyed MAC and verifies such a seal. Signing fills in the tag,
 * stamp and nonce before the MAC is computed; checking recomputes it through the same helper. That
 * helper blanks the MAC field in a copy, so both sides cover identical bytes. No state is kept
 * between calls.
 */
#include "net/auth.h"

#include <sodium.h>

#include <chrono>
#include <cstring>

namespace tlmd::net {

namespace {

// crypto_auth takes no length for the MAC or the key, so these sizes must agree with the buffers
// it is handed.
static_assert(kLenAuthMac == crypto_auth_BYTES);
static_assert(util::kAuthKeyBytes == crypto_auth_KEYBYTES);
static_assert(kOffAuthMac + kLenAuthMac <= kOffSenderAddr);

// The MAC of pkt with its MAC field taken as zero.
void mac_of(const Packet_t& pkt, const util::Secret& key, unsigned char* mac) {
  Packet_t copy = pkt;
  std::memset(copy.b + kOffAuthMac, 0, kLenAuthMac);
  crypto_auth(mac, copy.b, sizeof copy.b, key.b);
}

}  // namespace

bool auth_present(const Packet_t& pkt) {
  return std::memcmp(pkt.b + kOffAuthTag, kAuthTag, kLenAuthTag) == 0;
}

void auth_sign(Packet_t* pkt, const util::Secret& key, int64_t stamp_ms) {
  std::memcpy(pkt->b + kOffAuthTag, kAuthTag, kLenAuthTag);
  uint64_t stamp = static_cast<uint64_t>(stamp_ms);
  le_put64(pkt->b + kOffAuthStamp, stamp);
  util::random_bytes(pkt->b + kOffAuthNonce, kLenAuthNonce);
  unsigned char mac[kLenAuthMac];
  util::crypto_ready();
  mac_of(*pkt, key, mac);
  std::memcpy(pkt->b + kOffAuthMac, mac, kLenAuthMac);
  sodium_memzero(mac, sizeof mac);
}

AuthCheck auth_check(const Packet_t& pkt, const util::Secret& key) {
  AuthCheck out;
  if (!auth_present(pkt)) return out;
  // Each early return below reports kBad, and stamp and nonce stay zero until the MAC has matched.
  out.state = AuthState::kBad;
  if (key.len != util::kAuthKeyBytes) return out;
  util::crypto_ready();
  unsigned char mac[kLenAuthMac];
  mac_of(pkt, key, mac);
  bool ok = util::same_bytes(mac, pkt.b + kOffAuthMac, kLenAuthMac);
  sodium_memzero(mac, sizeof mac);
  if (!ok) return out;
  out.state = AuthState::kValid;
  out.stamp_ms = static_cast<int64_t>(le_get64(pkt.b + kOffAuthStamp));
  std::memcpy(out.nonce, pkt.b + kOffAuthNonce, kLenAuthNonce);
  return out;
}

int64_t auth_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// strchr also finds the terminating zero, so code 0 is excluded first.
bool admin_code(char code) { return code != 0 && std::strchr(kAdminCodes, code) != nullptr; }

}  // namespace tlmd::net
