#include "redundancy/master.h"

#include "catalogue/catalogue.h"
#include "dispatch/dispatch.h"
#include "log/log.h"
#include "policy/resvfile.h"
#include "tlmd/server.h"
#include "util/clock.h"

namespace tlmd::redundancy {

int check_servers(time_t) { return 0; }

// Alone, this server is the master of every list.
net::Addr_t find_master(const catalogue::Servers_t*, int) { return server.my_addr; }

void update_pack_masters() {
  for (catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    for (catalogue::Pack* p = f->packs; p != nullptr; p = p->next)
      p->master = find_master(p->servers, p->nservers);
  }
}

void report_servers(const net::Addr_t& master, const catalogue::Pack* pack, bool always) {
  // The server names and their roles come with the peer table.
  const char* text = "";
  long cid = net::reply_state.current_cid;
  if (net::addr_is_null(master)) {
    if (server.verbosity >= 2)
      logging::log_event(cid, pack, 1, "Not enough servers active (%s)", text);
  } else if (always || server.verbosity >= 4) {
    logging::log_event(cid, pack, 1, "Server not master (%s)", text);
  }
}

catalogue::Pack* check_files(const char* feature) {
  if (server.verbosity >= 8) logging::log_event(0, nullptr, 1, "CHECK_FILES: FEATURE=%s", feature);
  catalogue::Pack* pack = catalogue::first_pack(feature);
  if (pack != nullptr) pack->master = find_master(pack->servers, pack->nservers);
  policy::checkResvFile(util::now_seconds(), false);
  if (server.verbosity >= 8)
    logging::log_event(0, nullptr, 1, "CHECK_FILES: returns Pack=%ld",
                       pack != nullptr ? static_cast<long>(pack->id) : 0L);
  return pack;
}

bool transfer_to_master(const char*, unsigned char, char) { return false; }

void whereru_request(net::Packet_t*, const char*, unsigned char seq, const net::Addr_t&, bool,
                     time_t, long) {
  dispatch::unknown_request(net::kWhereRU, seq);
}

}  // namespace tlmd::redundancy
