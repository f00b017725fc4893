#include "clients/zombies.h"

#include "clients/clients.h"
#include "log/log.h"
#include "net/packet.h"
#include "tlmd/server.h"

namespace tlmd::clients {

void bury_zombies() {}

bool set_hold(long cid, long secs, time_t now, bool may_clear) {
  if (client_table.rec == nullptr || cid < 0 || cid >= client_table.size) return false;
  if (server.verbosity >= 7)
    logging::log_event(net::reply_state.current_cid, nullptr, 1, "Setting hold to %ld seconds",
                       secs);
  Client& rec = client_table.rec[cid];
  if (secs != 0 ? secs <= rec.hold_secs : !may_clear) return false;
  rec.hold_secs = static_cast<int32_t>(secs);
  rec.hold_until = secs != 0 ? now + secs : 0;
  return true;
}

}  // namespace tlmd::clients
