#include "redundancy/master.h"

#include "dispatch/dispatch.h"

namespace tlmd::redundancy {

int check_servers(time_t) { return 0; }

catalogue::Pack* check_files(const char*) { return nullptr; }

bool transfer_to_master(const char*, unsigned char, char) { return false; }

void whereru_request(net::Packet_t*, const char*, unsigned char seq, const net::Addr_t&, bool,
                     time_t, long) {
  dispatch::unknown_request(net::kWhereRU, seq);
}

}  // namespace tlmd::redundancy
