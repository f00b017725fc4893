#include "alloc/info.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "net/reply.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/server.h"

namespace tlmd::alloc {

namespace {

using catalogue::Feature;
using catalogue::Pack;
using catalogue::Slot_t;

// The longest vendor data a summary starts from.
constexpr size_t kSummaryVendorMax = 95;

// The client's first grant of the feature, or nullptr.
const catalogue::Grant_t* first_grant_of(const clients::Client& rec, const char* feature) {
  // record_grant appends at the tail, so the match is the earliest recorded grant of that name.
  // Further grants of the same feature to this client are not looked at.
  for (const catalogue::Grant_t* g = rec.grants; g != nullptr; g = g->next) {
    if (g->pack != nullptr && g->pack->name != nullptr && std::strcmp(g->pack->name, feature) == 0)
      return g;
  }
  return nullptr;
}

void send_client_report(const net::Request& r, long cid, const clients::Client& rec,
                        const catalogue::Grant_t& g) {
  const Pack& pack = *g.pack;
  const Slot_t& slot = pack.slots[g.slot];
  net::Packet_t reply;
  net::make_reply(r, &reply, net::kStOk);
  unsigned char* b = reply.b;
  net::le_put(b + net::kOffHandle, static_cast<uint32_t>(rec.handle), net::kLenHandle);
  net::field_put(b + net::kOffGroup, slot.resv != nullptr ? slot.resv->group : "", net::kLenGroup);
  net::field_put(b + net::kOffUser, rec.who.user, net::kLenUser);
  net::field_put(b + net::kOffHost, rec.who.host, net::kLenHost);
  net::hex_put(b + net::kOffCid, cid, net::kLenCid);
  net::hex_put(b + net::kOffPid, rec.pid, net::kLenPid);
  net::hex_put(b + net::kOffAliveTime, static_cast<long>(util::wall_of(rec.alive_time)),
               net::kLenTime);
  net::hex_put(b + net::kOffStartedTime, static_cast<long>(util::wall_of(rec.started_time)),
               net::kLenTime);
  char state = rec.state == clients::kHeld ? net::kHolderHeld : net::kHolderConnected;
  if (net::addr_is_null(pack.master)) state = net::kHolderNoMaster;
  b[net::kOffClientState] = static_cast<unsigned char>(state);
  net::hex_put(b + net::kOffHoldUntil, static_cast<long>(util::wall_of(rec.hold_until)),
               net::kLenTime);
  net::le_put(b + net::kOffSlotTokens, static_cast<uint32_t>(slot.ntokens), net::kLenSlotTokens);
  net::le_put(b + net::kOffUlistNumber, static_cast<uint32_t>(pack.number), net::kLenPackNumber);
  net::le_put(b + net::kOffUlistSubnumber, static_cast<uint32_t>(pack.subnumber),
              net::kLenPackNumber);
  net::le_put(b + net::kOffLid, static_cast<uint32_t>(slot.lid), net::kLenLid);
  if (slot.user != nullptr)
    net::le_put(b + net::kOffShareCount, static_cast<uint32_t>(slot.share_count),
                net::kLenShareCount);
  net::hex_put(b + net::kOffGrantSince, static_cast<long>(util::wall_of(g.since)), net::kLenTime);
  net::field_put(b + net::kOffDisplay, rec.who.display, net::kLenDisplay);
  net::send_reply(r, &reply);
}

// The fields FEATUREINFO and PACKINFO share: names, counts and what the
// requester could get.
struct InfoFields {
  const char* name;
  const char* vendordata;
  const char* alias;
  int32_t licenses;
  int32_t totalresv;
  int32_t in_use_resv;
  int32_t inuse_free;
  int32_t softlimit;
  // Worked out for the requester's user, host and address, so two askers may see different values
  // for the same pack.
  Availability forme;
};

void fill_info(net::Packet_t* reply, const InfoFields& f) {
  unsigned char* b = reply->b;
  net::field_put(b + net::kOffFeature, f.name, net::kLenFeature);
  net::field_put(b + net::kOffInfoText, f.vendordata, net::kLenInfoText);
  net::hex_put(b + net::kOffLicenses, f.licenses, net::kLenCount);
  net::hex_put(b + net::kOffTotalResv, f.totalresv, net::kLenCount);
  net::hex_put(b + net::kOffInUseResv, f.in_use_resv, net::kLenCount);
  net::hex_put(b + net::kOffInUseFree, f.inuse_free, net::kLenCount);
  net::field_put(b + net::kOffAlias, f.alias, net::kLenAlias);
  net::hex_put(b + net::kOffSoftLimit, f.softlimit, net::kLenCount);
  net::hex_put(b + net::kOffReserved, f.forme.reserved, net::kLenCount);
  net::hex_put(b + net::kOffAvailable, f.forme.available, net::kLenCount);
}

// Bounds the upper end only: two packs of 2,000,000,000 add up to 4,000,000,000 and are reported
// as 2,147,483,647.
int32_t clamp32(long long v) { return static_cast<int32_t>(std::min<long long>(v, INT32_MAX)); }

bool is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

// The start CID is itself included, so an asker goes on with the reported CID plus one. With
// holders at 3 and 9, a start of 5 reports 9.
void ulist_request(const net::Request& r) {
  const clients::ClientTable& table = clients::client_table;
  long start = r.arg;
  // Keeps the start within the table before it is used as an index. CID 0 is refused, and so is a
  // start equal to the table's size.
  if (start <= 0 || start >= table.size) {
    net::quick_reply(r, net::kStInfoNone);
    return;
  }
  for (long cid = start; cid < table.size; ++cid) {
    const clients::Client& rec = table.rec[cid];
    const catalogue::Grant_t* g = first_grant_of(rec, r.feature);
    if (g == nullptr) continue;
    send_client_report(r, cid, rec, *g);
    return;
  }
  net::quick_reply(r, net::kStInfoEnd);
}

// Sums in 64 bits and clamps once at the end, so the additions cannot wrap on the way. The alias
// and vendor data are pointers borrowed from the packs, not copies: after the packs change, run
// this again before using them. The in-use counters are left alone.
void feature_summary(Feature* feature) {
  long long licenses = 0;
  long long totalresv = 0;
  long long softlimit = 0;
  for (const Pack* p = feature->packs; p != nullptr; p = p->next) {
    licenses += p->licenses;
    totalresv += p->totalresv;
    softlimit += p->softlimit;
  }
  feature->licenses = clamp32(licenses);
  feature->totalresv = clamp32(totalresv);
  feature->softlimit = clamp32(softlimit);

  const Pack* first = feature->packs;
  // The first pack's alias stands for the feature; those of later packs are ignored.
  feature->alias = first != nullptr && !is_empty(first->alias) ? first->alias : nullptr;

  // The vendor data every pack that has some agrees on; empty when two
  // packs differ.
  const char* common = first != nullptr ? first->vendordata : nullptr;
  for (const Pack* p = first; p != nullptr && !is_empty(common); p = p->next) {
    // A pack with null vendor data does not break the agreement. Texts that differ only after the
    // first 95 characters count as equal, and the first pack's text is kept.
    if (p->vendordata != nullptr && std::strncmp(p->vendordata, common, kSummaryVendorMax) != 0)
      common = nullptr;
  }
  feature->vendordata = is_empty(common) ? nullptr : common;
}

void featureinfo_request(const net::Request& r) {
  Feature* f = nullptr;
  if (r.feature[0] != '\0') {
    f = catalogue::find_feature(r.feature);
    // An unknown name is an error, while an ordinal with no feature ends a listing, hence the two
    // statuses.
    if (f == nullptr) {
      net::quick_reply(r, net::kStInfoNotFound);
      return;
    }
  } else {
    f = catalogue::feature_by_ordinal(r.arg);
    if (f == nullptr) {
      net::quick_reply(r, net::kStInfoEnd);
      return;
    }
  }
  // Must run before info is filled, which copies the totals and strings it stores.
  feature_summary(f);
  InfoFields info{
      f->name,       f->vendordata, f->alias,
      f->licenses,   f->totalresv,  f->in_use_resv,
      f->inuse_free, f->softlimit,  tokens_available(f->name, r.who.user, r.who.host, r.sender)};
  net::Packet_t reply;
  net::make_reply(r, &reply, net::kStOk);
  fill_info(&reply, info);
  net::send_reply(r, &reply);
}

void packinfo_request(const net::Request& r) {
  const char* feature = r.feature;
  long ordinal = r.arg;
  int32_t number = r.pack_number;
  int32_t subnumber = r.pack_subnumber;
  bool named = feature[0] != '\0';
  // The lookups by number and by first pack need a feature name, so a request without one goes by
  // ordinal, with 0 taken as 1.
  if (!named && ordinal == 0) ordinal = 1;
  Pack* pack = nullptr;
  if (ordinal != 0)
    pack =
        named ? catalogue::pack_of_feature(feature, ordinal) : catalogue::pack_by_ordinal(ordinal);
  else if (number != 0)
    pack = catalogue::pack_by_number(feature, number, subnumber);
  else
    pack = catalogue::first_pack(feature);
  if (pack == nullptr) {
    // The end status is for a plain walk by ordinal; a request that also carries a pack number
    // gets not found.
    char status = ordinal != 0 && number == 0 ? net::kStInfoEnd : net::kStInfoNotFound;
    net::quick_reply(r, status);
    return;
  }

  // Tokens in use, split by whether the slot's index lies in the reserved share.
  long long in_resv = 0;
  long long in_free = 0;
  for (long i = 1; pack->slots != nullptr && i < pack->numslots; ++i) {
    const Slot_t& slot = pack->slots[i];
    // Adds a slot's tokens once however many clients share it. With totalresv 5, slot 5 holding 3
    // tokens adds 3 to the reserved side, and slot 6 holding 2 adds 2 to the free side.
    if (slot.share_count == 0) continue;
    (i <= pack->totalresv ? in_resv : in_free) += slot.ntokens;
  }
  InfoFields info{
      pack->name,       pack->vendordata, pack->alias,
      pack->licenses,   pack->totalresv,  clamp32(in_resv),
      clamp32(in_free), pack->softlimit,  pack_available(*pack, r.who.user, r.who.host, r.sender)};
  net::Packet_t reply;
  net::make_reply(r, &reply, net::kStOk);
  fill_info(&reply, info);
  unsigned char* b = reply.b;
  // A pack found by ordinal or as the feature's first is identified to the asker by these two
  // numbers.
  net::le_put(b + net::kOffPackNumber, static_cast<uint32_t>(pack->number), net::kLenPackNumber);
  net::le_put(b + net::kOffPackSubnumber, static_cast<uint32_t>(pack->subnumber),
              net::kLenPackNumber);
  net::send_reply(r, &reply);
}

void whereru_request(const net::Request& r) {
  char avail = net::kAvailNoPack;
  char master = 0;
  long count = 0;
  if (r.feature[0] != '\0') {
    const Pack* pack = catalogue::first_pack(r.feature);
    if (pack != nullptr) {
      master = redundancy::master_letter(pack->master);
      if (master != 0) redundancy::report_servers(r.cid, pack->master, pack, false);
      avail = net::kAvailFull;
      int32_t free_here = tokens_available(r.feature, r.who.user, r.who.host, r.sender).available;
      if (free_here > 0 && master != net::kStNotMaster) {
        avail = net::kAvailFree;
        count = free_here;
      }
    }
  } else {
    avail = net::kAvailFree;
    master = redundancy::master_letter(redundancy::election.group_master);
    if (master != 0)
      redundancy::report_servers(r.cid, redundancy::election.group_master, nullptr, false);
  }

  net::Packet_t reply;
  net::make_reply(r, &reply, net::kStHere);
  reply.b[net::kOffStatus2] = static_cast<unsigned char>(avail);
  reply.b[net::kOffMasterFlag] = static_cast<unsigned char>(master);
  net::field_put(reply.b + net::kOffHost, server.hostname.c_str(), net::kLenHost);
  net::hex_put(reply.b + net::kOffRemaining, r.remaining, net::kLenRemaining);
  net::hex_put(reply.b + net::kOffWhereAvailable, count, net::kLenWhereAvailable);
  net::le_put(reply.b + net::kOffPeerCount, static_cast<uint32_t>(redundancy::peer_table.count),
              net::kLenPeerCount);
  if (logging::logs(logging::Level::kPackets))
    logging::log_event(r.cid, nullptr, 1, "SEND [%c] #%d RP %c SAR %c %ld TL %ld", r.version, r.seq,
                       net::kWhereRU, avail, count, r.remaining);
  // Sent as it is, not remembered: a WHERERU is cheap to ask again.
  ++counters.replies[net::kStHere];
  net::send_packet(r.reply->sock, &reply, r.reply->dest);
}

}  // namespace tlmd::alloc
