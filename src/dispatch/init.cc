#include "dispatch/init.h"

#include "alloc/slots.h"
#include "clients/clients.h"
#include "net/reply.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "util/server.h"

namespace tlmd::dispatch {

namespace {

// Whether the feature is served here: 'L' when none is named or tokens of it
// are free for this client now; 'N' when it has no pack; else 'F'.
char availability(const net::Request& r) {
  if (r.feature[0] == '\0') return net::kAvailFree;
  if (redundancy::check_files(r.feature) == nullptr) return net::kAvailNoPack;
  policy::checkResvFile(r.now, false);
  alloc::Availability a = alloc::tokens_available(r.feature, r.who.user, r.who.host, r.sender);
  return a.available > 0 ? net::kAvailFree : net::kAvailFull;
}

void send_init_reply(const net::Request& r) {
  net::Packet_t pkt;
  net::make_reply(r, &pkt, net::kStOk);
  unsigned char* b = pkt.b;
  b[net::kOffStatus2] = static_cast<unsigned char>(availability(r));
  net::hex_put(b + net::kOffUser, 0, net::kLenUser);
  net::field_put(b + net::kOffHost, server.hostname.c_str(), net::kLenHost);
  net::hex_put(b + net::kOffPid, static_cast<long>(server.server_pid), net::kLenPid);
  net::hex_put(b + net::kOffRemaining, r.remaining, net::kLenRemaining);

  uint32_t peers[net::kMaxInitPeers];
  int count = redundancy::peer_addresses(peers, net::kMaxInitPeers);
  for (int i = 0; i < count; ++i)
    net::le_put(b + net::kOffInitPeers + net::kLenInitPeer * i, peers[i], net::kLenInitPeer);
  net::send_reply(r, &pkt);
}

}  // namespace

void init_request(const net::Request& r) {
  // The reservation file is looked at whenever a feature is named.
  if (r.feature[0] != '\0') policy::checkResvFile(r.now, false);
  if (redundancy::transfer_to_master(r)) return;
  long cid = 0;
  char status = clients::DO_INIT(r.now, r.pid, r.sender, r.handle, r.marker, r.who.user, r.who.host,
                                 r.who.display, &cid);
  if (status != net::kStOk) {
    net::quick_reply(r, status);
    return;
  }
  clients::remember_replies(*r.reply, cid);
  send_init_reply(r);
}

}  // namespace tlmd::dispatch
