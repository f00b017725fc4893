#include "alloc/alloc.h"

#include "alloc/release.h"
#include "alloc/slots.h"
#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "policy/resvfile.h"

namespace tlmd::alloc {

namespace {

// A new load of the server's reservation file shares out its entries and
// charges the tokens in use to them.
void reservations_loaded() {
  dole_out();
  relink_grants();
}

}  // namespace

void init_alloc() {
  clients::client_hooks.release_grants = release_all;
  policy::policy_hooks.reservations_loaded = reservations_loaded;
  catalogue::catalogue_hooks.reserved_for = reserved_for;
  catalogue::catalogue_hooks.drop_feature = free_waiters;
}

}  // namespace tlmd::alloc
