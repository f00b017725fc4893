#include "alloc/alloc.h"

#include "alloc/ledger.h"
#include "alloc/release.h"
#include "alloc/slots.h"
#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "util/server.h"

namespace tlmd::alloc {

namespace {

// A new load of the server's reservation file shares out its entries and
// charges the tokens in use to them.
void reservations_loaded() {
  dole_out();
  relink_grants();
}

long queue_length(const catalogue::Feature* f) {
  long n = 0;
  for (const Waiter_t* w = f->waitq; w != nullptr; w = w->next) ++n;
  return n;
}

// Serves each feature's queue until a pass sets nothing aside.
void serve_all_queues(time_t now) {
  for (catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    for (long before = queue_length(f); before > 0;) {
      serve_queue(f->name, now);
      long after = queue_length(f);
      if (after == before) break;
      before = after;
    }
  }
}

// Tells the notice observers of a reread and what it changed.
void tell_reread(const catalogue::RereadResult& result, time_t now) {
  if (!notices_observed()) return;
  Notice n{};
  n.kind = NoticeKind::kReread;
  n.feature = "";
  n.ok = result.ok;
  n.wait_secs = -1;
  n.detail = result.text.c_str();
  n.time = now;
  tell_notice(n);
}

}  // namespace

catalogue::RereadResult reread_packs(time_t now) {
  if (server.pack_file.empty()) {
    catalogue::RereadResult none;
    none.text = "No pack file to reread: PackFile is not set";
    return none;
  }
  // Server names resolve once for the whole file, as at start-up.
  redundancy::remember_names();
  catalogue::RereadResult result = catalogue::reread_pack_file(server.pack_file.c_str());
  redundancy::forget_names();
  if (!result.ok) {
    tell_reread(result, now);
    return result;
  }
  redundancy::update_pack_masters();
  dole_out();
  relink_grants();
  tell_reread(result, now);
  serve_all_queues(now);
  return result;
}

void init_alloc() {
  clients::client_hooks.release_grants = ledger_release_all;
  clients::client_hooks.hold_started = ledger_hold_start;
  redundancy::election_hooks.step_down = give_up_pack;
  policy::policy_hooks.reservations_loaded = reservations_loaded;
  catalogue::catalogue_hooks.reserved_for = reserved_for;
  catalogue::catalogue_hooks.drop_feature = free_waiters;
}

}  // namespace tlmd::alloc
