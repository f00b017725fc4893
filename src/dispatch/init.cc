#include "dispatch/init.h"

#include <sodium.h>

#include "alloc/slots.h"
#include "clients/clients.h"
#include "dispatch/hostlimits.h"
#include "log/log.h"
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
  // init_request looked at the reservation file as the request came in.
  alloc::Availability a = alloc::tokens_available(r.feature, r.who.user, r.who.host, r.sender);
  return a.available > 0 ? net::kAvailFree : net::kAvailFull;
}

// True when the server takes only sessions with a secret and r asked for
// none; r has then been answered 'e' with kSecretRequired at byte 3.
bool refused_without_secret(const net::Request& r) {
  if (!server.require_session_secret || r.secret_ask) return false;
  if (logging::logs(logging::Level::kRefusals)) {
    char where[16];
    logging::log_event(0, nullptr, 2, "INIT without session secret rejected, pid=%d/%s/%d", r.pid,
                       net::addr_text(r.sender, where), r.handle);
  }
  net::Packet_t pkt;
  net::make_reply(r, &pkt, net::kStError);
  pkt.b[net::kOffStatus2] = static_cast<unsigned char>(net::kSecretRequired);
  net::send_reply(r, &pkt);
  return true;
}

// The reply of a session registered as cid: with a fresh secret when the
// client asked for one.
void send_init_reply(const net::Request& r, long cid) {
  net::Packet_t pkt;
  net::make_reply(r, &pkt, net::kStOk);
  unsigned char* b = pkt.b;
  if (r.secret_ask) {
    clients::new_session_secret(cid, b + net::kOffSecret);
    b[net::kOffSecretAsk] = static_cast<unsigned char>(net::kSecretAsk);
  }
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
  // The reply buffer is the only copy the handler made.
  sodium_memzero(pkt.b + net::kOffSecret, net::kLenSecret);
}

}  // namespace

void init_request(const net::Request& r) {
  // The reservation file is looked at whenever a feature is named.
  if (r.feature[0] != '\0') policy::checkResvFile(r.now, false);
  if (refused_without_secret(r)) return;
  if (redundancy::transfer_to_master(r)) return;
  // A host over its rate or at its most sessions registers no more.
  if (!request_rate_allowed(r) || !host_session_allowed(r)) return;
  long cid = 0;
  char status = clients::DO_INIT(r.now, r.pid, r.sender, r.handle, r.marker, r.who.user, r.who.host,
                                 r.who.display, &cid);
  if (status != net::kStOk) {
    net::quick_reply(r, status);
    return;
  }
  clients::remember_replies(*r.reply, cid);
  clients::note_init_port(cid, r.reply->dest.sin_port);
  send_init_reply(r, cid);
}

bool init_repeated(const net::Request& r) {
  long cid = clients::init_repeated_by(r.pid, r.sender, r.handle, r.reply->dest.sin_port, r.seq);
  if (cid <= 0) return false;
  net::ReplyTo memory = *r.reply;
  clients::remember_replies(memory, cid);
  net::resend_reply(memory);
  return true;
}

}  // namespace tlmd::dispatch
