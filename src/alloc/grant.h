// Token grant: the GETLICENSE request.
//
// The handler looks for a slot of the feature's packs in four passes: a
// token held for a departed client the requester may take over, a shared
// slot it may join, a slot set aside for it while it was queued, and a
// reserved or free slot. A slot found is recorded in the requester's grants
// and answered 'K'; otherwise the mode decides: refuse ('N'), queue ('q'
// with the position) or tell the position. The flags word 0x55 withdraws
// the client from the queue.
#pragma once

#include <cstdint>
#include <ctime>

#include "catalogue/catalogue.h"
#include "net/addr.h"

namespace tlmd::alloc {

// Flags word bits and modes.
inline constexpr uint32_t kFlagTokens = 0x08;  // the count at 198 is given
inline constexpr uint32_t kMaskUser = 0x100, kMaskHost = 0x200, kMaskDisplay = 0x400;
inline constexpr uint32_t kModeBits =
    ~(0x04u | kFlagTokens | catalogue::kFlagShared | kMaskUser | kMaskHost | kMaskDisplay);
inline constexpr uint32_t kModeRefuse = 0, kModePosition = 0x43, kModeQueue = 0x51;
inline constexpr uint32_t kWithdraw = 0x55;

// The values of one GETLICENSE request.
struct GrantRequest {
  long cid = 0;
  int32_t pid = 0;
  net::Addr_t addr{};
  int32_t handle = 0;
  const char* user = "";
  const char* host = "";
  const char* display = "";
  unsigned char seq = 0;
  char version = 0;
  const char* feature = "";
  uint32_t flags = 0;
  long ntokens = 1;                                // as read from the packet
  const catalogue::Criterion* criteria = nullptr;  // kMaxCriteria records or nullptr
  time_t now = 0;
};

// Handles the request and sends exactly one reply.
void getlicense(const GrantRequest& req);
// The pack's status for this request ('K', 'N', 'M' or 'm'), computed once
// and kept in pack->status.
char pack_status(catalogue::Pack* pack, const catalogue::Criterion* criteria);
// Records a grant of slot in pack for client cid; false (nothing changed)
// when memory is short.
bool give_client_feature(long cid, catalogue::Pack* pack, long slot, uint32_t flags,
                         const char* user, const char* host, const char* display, int32_t ntokens,
                         time_t now);

}  // namespace tlmd::alloc
