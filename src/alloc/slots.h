// Slot search and reservations: where the reservation entries act on the
// tokens of each pack.
//
// A pack's tokens are split into the reserved share (totalresv) and the free
// pool (licenses - totalresv). find_slot decides, for one pack and one
// requester, whether the requester is excluded, whether the request comes
// from a reserved share or the free pool, whether there is room, and which
// slot to use. dole_out shares each entry's count over the packs of its
// feature after a load of the reservation file, and relink_grants charges
// the tokens already in use to the new entries. The chain of entries in
// effect is policy::resv_file.chain, walked in file order; a search for one
// requester visits only the entries its member index lists for it.
#pragma once

#include <cstdint>
#include <string>

#include "alloc/ledger.h"  // bookkeeping_faults
#include "net/addr.h"

namespace tlmd::catalogue {
struct Pack;
}
namespace tlmd::policy {
struct Resv_t;
}

namespace tlmd::alloc {

// find_slot's results besides a slot index.
inline constexpr long kNoRoom = -1;
inline constexpr long kExcluded = -2;

// A free slot of pack for the requester's ntokens tokens, linked to the
// reservation entry that will be charged (or to none); kNoRoom or
// kExcluded otherwise. *hold receives the hold period of the entry that
// includes the requester (0 when none). The tokens are not taken here.
long find_slot(catalogue::Pack* pack, const char* user, const char* host, const net::Addr_t& addr,
               int32_t ntokens, int32_t* hold);

// The entry that tokens in use by the client named are charged to: the
// first positive entry naming the pack that includes the client and has room
// for ntokens more; nullptr for the free pool. A reload charges every token
// in use this way, and so does a take-over of a held token.
policy::Resv_t* entry_for(const catalogue::Pack& pack, const char* user, const char* host,
                          const net::Addr_t& addr, int32_t ntokens);

// The tokens the positive entries of the chain set aside for the pack,
// named by its name or its alias.
int32_t reserved_for(const catalogue::Pack& pack);
// Sets every pack's totalresv from the positive entries of the chain.
void dole_out();
// Charges every slot holding tokens to the first entry of the chain that can
// take it, each slot exactly once.
void relink_grants();

// How many tokens a requester could get, and how many are reserved for it;
// reserved is -1 when it is excluded.
struct Availability {
  int32_t available;
  int32_t reserved;
};
Availability pack_available(const catalogue::Pack& pack, const char* user, const char* host,
                            const net::Addr_t& addr);
Availability tokens_available(const char* feature, const char* user, const char* host,
                              const net::Addr_t& addr);

}  // namespace tlmd::alloc
