/*
 * Answers a statistics request from the server's live counters and tables. stats_request picks the
 * page by feature name or by index, and one function per page then builds it in a Page on its own
 * stack. Each of them goes through the same order: start_page, any fields outside the entry list,
 * add for each key and value, and send_page last. No state is kept between requests, so pages
 * fetched one after another can show counts from different moments.
 */
#include "diag/stats.h"

#include <cstdint>

#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "net/packet.h"
#include "net/reply.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "usage/recorder.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/server.h"

namespace tlmd::diag {

namespace {

// A reply page being filled: its entries go in order from 192.
struct Page {
  net::Packet_t pkt;
  // Entries written so far, and so also the index of the next one. The packet learns it only in
  // send_page.
  int count = 0;
};

void start_page(const net::Request& r, Page* p, char kind) {
  net::make_reply(r, &p->pkt, net::kStOk);
  p->pkt.b[net::kOffStatsKind] = static_cast<unsigned char>(kind);
  p->count = 0;
}

// Adds one entry; false when the page is full.
bool add(Page* p, char key, uint64_t value) {
  if (p->count >= net::kMaxStatsEntries) return false;
  // With count 2 the new entry starts two entry lengths past the first, directly behind the
  // second.
  unsigned char* e = p->pkt.b + net::kOffStatsEntries + p->count * net::kLenStatsEntry;
  e[0] = static_cast<unsigned char>(key);
  net::le_put64(e + net::kLenStatsKey, value);
  ++p->count;
  return true;
}

void send_page(const net::Request& r, Page* p) {
  // The count goes into a single byte, so kMaxStatsEntries must stay below 256.
  net::le_put(p->pkt.b + net::kOffStatsCount, static_cast<uint32_t>(p->count), 1);
  net::send_reply(r, &p->pkt);
}

void server_page(const net::Request& r) {
  Page p;
  start_page(r, &p, net::kPageServer);
  p.pkt.b[net::kOffMasterFlag] =
      static_cast<unsigned char>(redundancy::master_letter(redundancy::election.group_master));
  time_t started = server.start_time;
  // The uptime is 0 when no start time is set or the clock reads earlier than it. Started at 1000,
  // a request at 1060 gives 60 and one at 990 gives 0; unchecked, that -10 would turn into a huge
  // unsigned number.
  uint64_t up = started != 0 && r.now > started ? static_cast<uint64_t>(r.now - started) : 0;
  int peers_up = 0;
  for (const redundancy::Peer_t* peer = redundancy::peer_table.head; peer != nullptr;
       peer = peer->next) {
    if (peer->status == net::kPeerUp) ++peers_up;
  }
  const clients::ClientTable& t = clients::client_table;
  add(&p, net::kStatUptime, up);
  add(&p, net::kStatStarted, static_cast<uint64_t>(util::wall_of(started)));
  add(&p, net::kStatResent, counters.resent);
  add(&p, net::kStatDropVersion, counters.dropped_version);
  add(&p, net::kStatDropFilter, counters.dropped_filter);
  add(&p, net::kStatDropClient, counters.dropped_client);
  add(&p, net::kStatDropLong, counters.dropped_long);
  add(&p, net::kStatDropPing, counters.dropped_ping);
  add(&p, net::kStatClients, static_cast<uint64_t>(t.in_use));
  add(&p, net::kStatClientsMax, static_cast<uint64_t>(t.in_use_max));
  add(&p, net::kStatZombies, counters.zombies_buried);
  add(&p, net::kStatHoldsExpired, counters.holds_expired);
  add(&p, net::kStatPeers, static_cast<uint64_t>(redundancy::peer_table.count));
  add(&p, net::kStatPeersUp, static_cast<uint64_t>(peers_up));
  add(&p, net::kStatFeatures, catalogue::state.features_by_name.size());
  // This variable hides the namespace usage from here on, yet the call still compiles, as a name
  // lookup before :: skips variables.
  usage::RecorderCounts usage = usage::recorder_counts();
  add(&p, net::kStatUsageEvents, usage.recorded);
  add(&p, net::kStatUsageLost, usage.lost);
  add(&p, net::kStatLimitSessions, counters.limit_sessions);
  add(&p, net::kStatLimitRate, counters.limit_rate);
  add(&p, net::kStatLimitReplies, counters.limit_replies);
  add(&p, net::kStatLimitTimers, counters.limit_timers);
  add(&p, net::kStatLimitData, counters.limit_data);
  send_page(r, &p);
}

// The codes the server knows, each with its count when not 0; every other
// code's count summed under kStatsOtherCode.
void requests_page(const net::Request& r) {
  Page p;
  start_page(r, &p, net::kPageRequests);
  uint64_t other = 0;
  // An int, as an 8-bit counter would wrap from 255 to 0 and never end the loop.
  for (int code = 0; code < 256; ++code) {
    uint64_t n = counters.requests[code];
    if (n == 0) continue;
    // The name is tested first, so an unknown code never takes an entry. A known code that finds
    // the page full joins the sum too: unknown codes seen 3 and 2 times give 5.
    if (net::request_name(static_cast<char>(code)) == nullptr ||
        !add(&p, static_cast<char>(code), n))
      other += n;
  }
  if (other != 0) add(&p, net::kStatsOtherCode, other);
  send_page(r, &p);
}

void replies_page(const net::Request& r) {
  Page p;
  start_page(r, &p, net::kPageReplies);
  for (int letter = 0; letter < 256; ++letter) {
    if (counters.replies[letter] != 0) add(&p, static_cast<char>(letter), counters.replies[letter]);
  }
  send_page(r, &p);
}

void feature_page(const net::Request& r, const catalogue::Feature& f) {
  Page p;
  start_page(r, &p, net::kPageFeature);
  // The name tells a client that asked by index which feature it got.
  net::field_put(p.pkt.b + net::kOffFeature, f.name, net::kLenFeature);
  uint64_t waiting = 0;
  // The queue's length is counted afresh by walking the list, whereas f.queued is read as stored.
  for (const alloc::Waiter_t* w = f.waitq; w != nullptr; w = w->next) ++waiting;
  add(&p, net::kStatGrants, f.grants);
  add(&p, net::kStatReturns, f.returns);
  add(&p, net::kStatDenials, f.denials);
  add(&p, net::kStatQueued, f.queued);
  add(&p, net::kStatQueueNow, waiting);
  add(&p, net::kStatInUse,
      static_cast<uint64_t>(f.in_use_resv) + static_cast<uint64_t>(f.inuse_free));
  send_page(r, &p);
}

}  // namespace

void stats_request(const net::Request& r) {
  const catalogue::Feature* f = nullptr;
  // A name wins over the index, and an unknown one gets its own status, not the end status of a
  // walk.
  if (r.feature[0] != '\0') {
    f = catalogue::find_feature(r.feature);
    if (f == nullptr) {
      net::quick_reply(r, net::kStInfoNotFound);
      return;
    }
  } else if (r.arg == net::kStatsPageServer) {
    server_page(r);
    return;
  } else if (r.arg == net::kStatsPageRequests) {
    requests_page(r);
    return;
  } else if (r.arg == net::kStatsPageReplies) {
    replies_page(r);
    return;
  } else if (r.arg >= net::kStatsFirstFeature) {
    // Ordinals start at 1: an index of kStatsFirstFeature asks for feature 1, three more for
    // feature 4.
    f = catalogue::feature_by_ordinal(r.arg - net::kStatsFirstFeature + 1);
  }
  // An index that matched no branch above also arrives here, with f still null, and ends the walk.
  if (f == nullptr) {
    net::quick_reply(r, net::kStInfoEnd);
    return;
  }
  feature_page(r, *f);
}

}  // namespace tlmd::diag
