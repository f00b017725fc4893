/*
 * Gives tokens back on a client's request, at a burial, or when a pack leaves the server's care.
 * The token writes themselves go through the ledger; the code here picks the client and pack and
 * decides whether the queue is served. The two pack-wide calls scan the client table from cid 1
 * and differ in what survives: one ends the holders' sessions and frees the pack, the other takes
 * only the grants.
 */
#include "alloc/release.h"

#include <cstring>

#include "alloc/ledger.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/reply.h"
#include "redundancy/master.h"
#include "util/mem.h"
#include "util/server.h"

namespace tlmd::alloc {

void return_license(const net::Request& r) {
  catalogue::Pack* pack = nullptr;
  // Grants are matched by feature name, so the first one in list order decides which of the
  // feature's packs gets the token back.
  for (const catalogue::Grant_t* g = clients::client_table.rec[r.cid].grants; g != nullptr;
       g = g->next) {
    if (std::strcmp(g->pack->name, r.feature) == 0) {
      pack = g->pack;
      break;
    }
  }
  if (pack == nullptr) {
    // Its tokens of the feature may have gone to the server that masters
    // the pack now: 'm' with the feature sends the client there, where it
    // returns them.
    const catalogue::Pack* first = catalogue::first_pack(r.feature);
    if (first != nullptr && redundancy::master_letter(first->master) == net::kStNotMaster) {
      net::Packet_t pkt;
      net::make_reply(r, &pkt, net::kStNotMaster);
      net::field_put(pkt.b + net::kOffFeature, r.feature, net::kLenFeature);
      net::send_reply(r, &pkt);
      return;
    }
    net::quick_reply(r, net::kStDead);
    return;
  }
  // The pack comes from the client's own list, so a grant on it exists and the result needs no
  // check.
  release_grant(r.cid, pack, r.now, true);
  net::quick_reply(r, net::kStOk);
}

long release_grant(long cid, catalogue::Pack* pack, time_t now, bool serve) {
  return ledger_return(cid, pack, now, serve);
}

void release_all(long cid, time_t now) { ledger_release_all(cid, now, clients::EndReason::kGone); }

}  // namespace tlmd::alloc

namespace tlmd::alloc {

// Holders must be buried before the ledger call, which frees the pack their grants point to.
void remove_pack(catalogue::Pack* pack, time_t now) {
  if (pack == nullptr) return;
  const clients::ClientTable& table = clients::client_table;
  for (long cid = 1; table.rec != nullptr && cid < table.size; ++cid) {
    const catalogue::Grant_t* g = table.rec[cid].grants;
    while (g != nullptr && g->pack != pack) g = g->next;
    if (g == nullptr) continue;
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(0, pack, 1, "Releasing client %ld using removed pack", cid);
    clients::bury_client(cid, now, clients::EndReason::kPackRemoved);
  }
  ledger_release_pack(pack, now);
}

void give_up_pack(catalogue::Pack* pack, time_t now) {
  const clients::ClientTable& table = clients::client_table;
  for (long cid = 1; table.rec != nullptr && cid < table.size; ++cid) {
    const clients::Client& rec = table.rec[cid];
    const catalogue::Grant_t* g = rec.grants;
    while (g != nullptr && g->pack != pack) g = g->next;
    if (g == nullptr) continue;
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(0, pack, 1, "Releasing client %ld: another server masters the pack", cid);
    // Not served from the queue: this server grants the pack no more.
    while (release_grant(cid, pack, now, false) >= 0) {
    }
    // The loop above ran until -1: two grants on the pack take three calls. A held client with a
    // grant on another pack still has a list here, so it is noted as moved, not buried.
    if (rec.state == clients::kHeld && rec.grants == nullptr)
      clients::bury_client(cid, now, clients::EndReason::kNotMaster);
    else
      clients::note_moved(cid, pack->name);
  }
}

}  // namespace tlmd::alloc
