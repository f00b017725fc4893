// How the subsystems are joined at start-up, and put back to their start.
//
// A lower layer never calls up by name: where it needs a layer above (the
// log naming clients and packs, burial giving back tokens, a reload sharing
// out reservations, a pack entering its servers as peers), the layer above
// sets a hook when it comes up. connect_layers sets them all, bottom layer
// first (every hook struct names this function as its setter; the client
// table's and the endpoint's log hooks follow their record's life instead);
// reset_state puts every subsystem's state back to its start, top
// layer first, so that what a higher layer holds is gone before the records
// it points into.
#include "alloc/alloc.h"
#include "alloc/ledger.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "datastore/datastore.h"
#include "dispatch/dispatch.h"
#include "limits/limits.h"
#include "log/log.h"
#include "net/reply.h"
#include "platform/signals.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "replica/replica.h"
#include "tlmd/tlmd.h"
#include "usage/usage.h"
#include "util/counters.h"

namespace tlmd {

namespace {

void end_server(const char* why) { server_exit(-1, "%s", why); }

}  // namespace

void connect_layers() {
  logging::log_hooks.open_failed = service_error;
  logging::log_hooks.banner = log_banner;
  catalogue::init_catalogue();
  redundancy::init_redundancy();
  policy::init_policy();
  alloc::init_alloc();
  replica::init_replica();
  dispatch::dispatch_hooks.end_server = end_server;
  platform::set_reload_action(reload);
}

void reset_state() {
  usage::reset_usage();
  replica::reset_replica();
  clients::reset_clients();
  datastore::reset_data_store();
  policy::reset_policy();
  redundancy::reset_redundancy();
  // The wait queues go with the features (the allocator's hook).
  catalogue::reset_catalogue();
  net::reset_replies();
  limits::reset_limits();
  counters_reset();
}

}  // namespace tlmd
