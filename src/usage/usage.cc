#include "usage/usage.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alloc/ledger.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "usage/recorder.h"

namespace tlmd::usage {

UsageState usage_state;

namespace {

EventKind event_kind(alloc::MoveKind k) {
  switch (k) {
    case alloc::MoveKind::kGrant:
      return EventKind::kGrant;
    case alloc::MoveKind::kSharedGrant:
      return EventKind::kSharedGrant;
    case alloc::MoveKind::kReclaim:
      return EventKind::kReclaim;
    case alloc::MoveKind::kTakeOver:
      return EventKind::kTakeOver;
    case alloc::MoveKind::kReturn:
      return EventKind::kReturn;
    case alloc::MoveKind::kHoldStart:
      return EventKind::kHoldStart;
    case alloc::MoveKind::kHoldExpiry:
      return EventKind::kHoldExpiry;
    case alloc::MoveKind::kSetAside:
      return EventKind::kSetAside;
    case alloc::MoveKind::kSetAsideEnd:
      return EventKind::kSetAsideEnd;
    case alloc::MoveKind::kRetired:
      return EventKind::kRetired;
    case alloc::MoveKind::kBury:
      return EventKind::kBury;
    case alloc::MoveKind::kRemove:
      return EventKind::kRemove;
  }
  return EventKind::kBury;
}

const char* denial_reason(alloc::DenialCause c) {
  switch (c) {
    case alloc::DenialCause::kNoneFree:
      return kReasonNoneFree;
    case alloc::DenialCause::kUnknownFeature:
      return kReasonUnknownFeature;
    case alloc::DenialCause::kReserved:
      return kReasonReserved;
    case alloc::DenialCause::kExcluded:
      return kReasonExcluded;
    case alloc::DenialCause::kInitPeriod:
      return kReasonInitPeriod;
    case alloc::DenialCause::kNotMaster:
      return kReasonNotMaster;
    case alloc::DenialCause::kNoMaster:
      return kReasonNoMaster;
    case alloc::DenialCause::kAddressFilter:
      return kReasonAddressFilter;
  }
  return kReasonNoneFree;
}

const char* queue_reason(alloc::QueueEnd how) {
  switch (how) {
    case alloc::QueueEnd::kGranted:
      return kQueueGranted;
    case alloc::QueueEnd::kGaveUp:
      return kQueueGaveUp;
    case alloc::QueueEnd::kBuried:
      return kQueueBuried;
  }
  return kQueueGaveUp;
}

void set_party(Event& e, int32_t cid, const util::Identity* who, int32_t pid,
               const net::Addr_t& addr) {
  e.cid = cid > 0 ? cid : 0;
  if (who != nullptr) {
    set_text(e.user, who->user);
    set_text(e.host, who->host);
  }
  e.pid = pid;
  e.addr = addr.w[0];
}

void set_pack(Event& e, const catalogue::Pack& p) {
  set_text(e.feature, p.name);
  e.has_pack = true;
  e.pack_number = p.number;
  e.pack_id = p.id;
}

void on_movement(const alloc::Movement& m) {
  Event e;
  e.kind = event_kind(m.kind);
  set_party(e, m.cid, &m.who, m.pid, m.addr);
  set_text(e.feature, m.feature);
  e.has_pack = m.feature[0] != '\0';
  e.pack_number = m.number;
  e.pack_id = m.pack_id;
  e.has_tokens = true;
  e.tokens = m.tokens;
  e.slot = static_cast<int32_t>(m.slot);
  set_text(e.reason, m.reason);
  if (m.kind == alloc::MoveKind::kRemove) {
    // The BURY being handled names who asked for the removal.
    char by[24];
    set_text(e.detail,
             (std::string("by ") + net::addr_text(logging::log_requester.sender, by)).c_str());
  }
  record(e);
}

// A pack event for every pack in force (retired ones grant nothing).
void note_packs() {
  for (const catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    for (const catalogue::Pack* p = f->packs; p != nullptr; p = p->next) {
      if (p->retired) continue;
      Event e;
      e.kind = EventKind::kPack;
      set_pack(e, *p);
      e.has_tokens = p->licenses != catalogue::kUnlimited;
      e.tokens = e.has_tokens ? p->licenses : 0;
      record(e);
    }
  }
}

void on_notice(const alloc::Notice& n) {
  Event e;
  set_party(e, n.cid, n.who, n.pid, n.addr);
  set_text(e.feature, n.feature);
  switch (n.kind) {
    case alloc::NoticeKind::kDenial:
      e.kind = EventKind::kDenial;
      e.status = n.status;
      set_text(e.reason, denial_reason(n.cause));
      e.has_tokens = true;
      e.tokens = n.tokens;
      break;
    case alloc::NoticeKind::kQueueEnter:
      e.kind = EventKind::kQueueEnter;
      e.has_tokens = true;
      e.tokens = n.tokens;
      break;
    case alloc::NoticeKind::kQueueEnd:
      e.kind = EventKind::kQueueEnd;
      e.has_tokens = true;
      e.tokens = n.tokens;
      set_text(e.reason, queue_reason(n.queue_end));
      e.wait_ms = n.wait_secs >= 0 ? n.wait_secs * 1000 : -1;
      set_text(e.detail, n.detail);
      break;
    case alloc::NoticeKind::kReread:
      e.kind = EventKind::kReread;
      e.packs_follow = n.ok;
      set_text(e.detail, n.detail);
      record(e);
      if (n.ok) note_packs();
      return;
  }
  record(e);
}

// What the server holds, grant by grant (a shared slot's tokens with its
// first grant), so that the writer's levels are right again after it lost
// events.
void tell_holdings() {
  Event begin;
  begin.kind = kHoldingsBegin;
  record(begin);
  std::set<std::pair<const catalogue::Pack*, long>> told;
  const clients::ClientTable& t = clients::client_table;
  for (long cid = 1; t.rec != nullptr && cid < t.size; ++cid) {
    const clients::Client& rec = t.rec[cid];
    if (rec.state == clients::kFree) continue;
    for (const catalogue::Grant_t* g = rec.grants; g != nullptr; g = g->next) {
      const catalogue::Pack* p = g->pack;
      if (p == nullptr || g->slot < 1 || g->slot >= p->numslots) continue;
      Event e;
      e.kind = kHolding;
      set_party(e, static_cast<int32_t>(cid), &rec.who, rec.pid, rec.addr);
      set_pack(e, *p);
      e.has_tokens = true;
      e.tokens = told.insert({p, g->slot}).second ? p->slots[g->slot].ntokens : 0;
      e.slot = static_cast<int32_t>(g->slot);
      record(e);
    }
  }
  Event end;
  end.kind = kHoldingsEnd;
  record(end);
}

}  // namespace

void start_usage(const std::string& server, const char* version) {
  const UsageSettings& s = usage_state.settings;
  if (s.db.empty() && s.log.empty()) return;
  RecorderConfig c;
  c.db_path = s.db;
  c.log_path = s.log;
  c.server = server;
  c.retention_days = s.retention_days;
  start_recorder(c);
  usage_state.recording = true;
  alloc::add_ledger_observer(on_movement);
  alloc::add_notice_observer(on_notice);
  Event e;
  e.kind = EventKind::kServerStart;
  e.packs_follow = true;
  set_text(e.detail, version);
  record(e);
  note_packs();
}

void note_master(const net::Addr_t& master) {
  if (!usage_state.recording) return;
  if (usage_state.master_known && net::addr_equal(usage_state.master, master)) return;
  usage_state.master_known = true;
  usage_state.master = master;
  Event e;
  e.kind = EventKind::kMasterChange;
  char text[16];
  set_text(e.detail, net::addr_is_null(master) ? "none" : net::addr_text(master, text));
  record(e);
}

void usage_tick() {
  if (!usage_state.recording) return;
  for (const std::string& line : take_notices()) logging::log_text("%s", line.c_str());
  if (take_holdings_wanted()) tell_holdings();
}

void stop_usage() {
  if (!recorder_running()) return;
  Event e;
  e.kind = EventKind::kServerStop;
  record(e);
  stop_recorder();
}

void reset_usage() {
  stop_recorder();
  usage_state = UsageState{};
}

}  // namespace tlmd::usage
