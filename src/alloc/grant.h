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
#include "net/request.h"

namespace tlmd::alloc {

// Handles the GETLICENSE request r and sends exactly one reply. Until the
// initialization period is over only a reconnecting client's reclaim is
// served; others are told to wait.
void getlicense(const net::Request& r);
// The pack's status for request r ('K', 'N', 'M' or 'm'), computed once and
// kept in pack->status.
char pack_status(catalogue::Pack* pack, const net::Request& r);
// The memory a grant takes: its record, and the shared identity of a slot
// it opens. Taken before anything changes, so that a grant that cannot have
// it changes nothing.
struct GrantBlocks {
  catalogue::Grant_t* grant = nullptr;
  catalogue::User_t* user = nullptr;
};
// Takes the blocks (the identity only when want_user); false, with nothing
// kept, when memory is short.
bool take_grant_blocks(GrantBlocks* b, bool want_user);
void free_grant_blocks(GrantBlocks* b);
// Records a grant of slot in pack for client cid with blocks taken before,
// which it takes over (an identity the slot does not need is freed).
void record_grant(long cid, catalogue::Pack* pack, long slot, GrantBlocks* b, const char* user,
                  const char* host, const char* display, int32_t ntokens, time_t now);
// Records a grant of slot in pack for client cid; false (nothing changed)
// when memory is short.
bool give_client_feature(long cid, catalogue::Pack* pack, long slot, uint32_t flags,
                         const char* user, const char* host, const char* display, int32_t ntokens,
                         time_t now);
// A take-over: client cid (in use) goes on holding tokens tokens of pack,
// as the previous master's books said. *slot is the slot an earlier grant
// of the same shared slot was given here (0 for none): this grant joins it;
// otherwise a slot is found as for a new grant of those tokens and *slot
// receives it. Told as a reclaim. False, with nothing changed, when no slot
// has room or memory is short.
bool install_grant(long cid, catalogue::Pack* pack, int32_t tokens, bool shared, long* slot,
                   time_t now);

}  // namespace tlmd::alloc
