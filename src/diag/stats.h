// The statistics request (STATS): the server's counts since start-up, one
// page a reply. The pages and their keys are in net/protocol.h; a client
// walks them by index until the end status 'E'.
//
// The request only reads. Its own datagram is counted before it is
// answered, so the requests page includes it.
#pragma once

#include "net/request.h"

namespace tlmd::diag {

void stats_request(const net::Request& r);

}  // namespace tlmd::diag
