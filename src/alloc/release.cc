#include "alloc/release.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/reply.h"
#include "util/mem.h"
#include "util/server.h"

namespace tlmd::alloc {

void return_license(const net::Request& r) {
  catalogue::Pack* pack = nullptr;
  for (catalogue::Grant_t* g = clients::client_table.rec[r.cid].grants; g != nullptr; g = g->next) {
    if (std::strcmp(g->pack->name, r.feature) == 0) {
      pack = g->pack;
      break;
    }
  }
  if (pack == nullptr) {
    net::quick_reply(r, net::kStDead);
    return;
  }
  release_grant(r.cid, pack, r.now, true);
  net::quick_reply(r, net::kStOk);
}

long release_grant(long cid, catalogue::Pack* pack, time_t now, bool serve) {
  catalogue::Grant_t** link = &clients::client_table.rec[cid].grants;
  while (*link != nullptr && (*link)->pack != pack) link = &(*link)->next;
  catalogue::Grant_t* g = *link;
  if (g == nullptr) return -1;
  // Unlinked first, so that serving the queue sees the client without it.
  *link = g->next;
  long slot = g->slot;
  release_slot(pack, slot, cid, g->since, now, serve);
  util::mem_free(g);
  return slot;
}

void release_all(long cid, time_t now) {
  if (!clients::cid_in_table(cid)) return;
  catalogue::Grant_t* g = clients::client_table.rec[cid].grants;
  clients::client_table.rec[cid].grants = nullptr;
  while (g != nullptr) {
    catalogue::Grant_t* next = g->next;
    if (g->slot >= 1 && g->slot < g->pack->numslots)
      release_slot(g->pack, g->slot, cid, g->since, now, true);
    util::mem_free(g);
    g = next;
  }
}

void release_slot(catalogue::Pack* pack, long slot, long cid, time_t granted, time_t now,
                  bool serve) {
  catalogue::Slot_t& s = pack->slots[slot];
  ++pack->feature->returns;
  char tokens[40] = "";
  if (s.ntokens > 1)
    std::snprintf(tokens, sizeof tokens, ", %ld tokens", static_cast<long>(s.ntokens));
  char used[32];
  logging::duration_text(static_cast<long>(now - granted), used);

  if (s.share_count >= 2) {
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(cid, pack, 1, "SLID-%ld %d returned, %ld in use (used: %s)",
                         static_cast<long>(s.share_count), s.lid,
                         static_cast<long>(pack->in_use_resv) + pack->inuse_free, used);
    catalogue::set_share_count(pack, slot, s.share_count - 1);
    return;
  }

  int32_t lid = s.lid;
  catalogue::clear_set_aside(pack, slot);
  catalogue::set_share_count(pack, slot, 0);
  catalogue::slot_use(pack, slot, -s.ntokens);
  const catalogue::Feature* f = pack->feature;
  long in_use = static_cast<long>(f->in_use_resv) + f->inuse_free;
  if (s.user != nullptr) {
    catalogue::set_slot_user(pack, slot, nullptr);
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(cid, pack, 1, "SLID-1 %d returned%s, %ld in use (used: %s)", lid, tokens,
                         in_use, used);
  } else if (logging::logs(logging::Level::kEvents)) {
    logging::log_event(cid, pack, 1, "LID %ld returned%s, %ld in use (used: %s)",
                       static_cast<long>(lid), tokens, in_use, used);
  }
  if (serve) {
    purge_dead_waiters(pack->feature);
    serve_queue(pack->name, now);
  }
}

}  // namespace tlmd::alloc

namespace tlmd::alloc {

void remove_pack(catalogue::Pack* pack, time_t now) {
  if (pack == nullptr) return;
  const clients::ClientTable& table = clients::client_table;
  for (long cid = 1; table.rec != nullptr && cid < table.size; ++cid) {
    const catalogue::Grant_t* g = table.rec[cid].grants;
    while (g != nullptr && g->pack != pack) g = g->next;
    if (g == nullptr) continue;
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(0, pack, 1, "Releasing client %ld using removed pack", cid);
    clients::bury_client(cid, now);
  }
  catalogue::unlink_pack(pack);
}

}  // namespace tlmd::alloc
