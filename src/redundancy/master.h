// Master election and the answers that depend on it: the status check run
// for each request, the INIT feature lookup and transfer, and WHERERU.
//
// While the peer table records no peers this server is alone, and the master
// of everything it serves: the status check changes nothing, no INIT is sent
// elsewhere, and WHERERU is not answered yet.
#pragma once

#include <ctime>

#include "net/addr.h"
#include "net/packet.h"

namespace tlmd::catalogue {
struct Pack;
}

namespace tlmd::redundancy {

// The status check, at most every 10 seconds; returns the number of peers
// whose status changed.
int check_servers(time_t now);
// The INIT feature lookup: the feature's first pack, or nullptr.
catalogue::Pack* check_files(const char* feature);
// True when it has answered the INIT itself by sending the client to the
// feature's master.
bool transfer_to_master(const char* feature, unsigned char seq, char code);
// The WHERERU request: answers it directly.
void whereru_request(net::Packet_t* pkt, const char* feature, unsigned char seq,
                     const net::Addr_t& sender, bool local, time_t now, long remaining);

}  // namespace tlmd::redundancy
