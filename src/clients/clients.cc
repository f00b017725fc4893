#include "clients/clients.h"

#include <cstdlib>
#include <cstring>

#include "catalogue/catalogue.h"
#include "clients/zombies.h"
#include "log/log.h"
#include "net/reply.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::clients {

ClientTable client_table;

ClientHooks client_hooks;

namespace {

// Holdby of a new client: a newcomer must share user and host to take over
// its held tokens.
constexpr uint32_t kHoldByUserHost = 3;

// The log's view of the table: the names of a record.
const util::Identity* names_of(long cid) {
  return cid_in_table(cid) ? &client_table.rec[cid].who : nullptr;
}

}  // namespace

bool create_client_table() {
  void* block = util::grow_array(nullptr, sizeof(Client), 0, kTableStep);
  if (block == nullptr) return false;
  client_table.rec = static_cast<Client*>(block);
  client_table.size = kTableStep;
  logging::log_hooks.client_names = names_of;
  return true;
}

void destroy_client_table() {
  logging::log_hooks.client_names = nullptr;
  std::free(client_table.rec);
  client_table = ClientTable{};
}

void reset_clients() {
  destroy_client_table();
  zombie_state = ZombieState{};
}

bool cid_in_table(long cid) {
  return client_table.rec != nullptr && cid > 0 && cid < client_table.size;
}

long NEW_CLIENT() {
  ClientTable& t = client_table;
  for (long cid = 1; cid < t.size; ++cid) {
    if (t.rec[cid].state != kFree) continue;
    if (server.verbosity >= 7)
      logging::log_event(0, nullptr, 1, "NEW_CLIENT finds free CID %ld", cid);
    return cid;
  }
  long old_size = t.size;
  long new_size = old_size + kTableStep < kMaxClients ? old_size + kTableStep : kMaxClients;
  if (server.verbosity >= 7)
    logging::log_event(0, nullptr, 1, "NEW_CLIENT: growing client list from %ld to %ld", old_size,
                       new_size);
  void* block = new_size > old_size
                    ? util::grow_array(t.rec, sizeof(Client), static_cast<size_t>(old_size),
                                       static_cast<size_t>(new_size))
                    : nullptr;
  if (block == nullptr) {
    if (server.verbosity >= 1) logging::log_event(0, nullptr, 2, "Client list alloc failed");
    return -1;
  }
  t.rec = static_cast<Client*>(block);
  t.size = new_size;
  if (server.verbosity >= 7)
    logging::log_event(0, nullptr, 1, "NEW_CLIENT: returns CID %d", static_cast<int>(old_size));
  return old_size;
}

char DO_INIT(time_t now, int32_t pid, const net::Addr_t& addr, int32_t handle, char marker,
             const char* user, const char* host, const char* display, long* new_cid) {
  char where[16];
  if (server.verbosity >= 9)
    logging::log_event(0, nullptr, 1, "DO_INIT: pid=%d/%s/%d", pid, net::addr_text(addr, where),
                       handle);
  long cid = NEW_CLIENT();
  if (cid <= 0) return net::kStError;
  *new_cid = cid;

  Client& rec = client_table.rec[cid];
  rec.pid = pid;
  rec.addr = addr;
  rec.handle = handle;
  rec.state = kActive;
  rec.departed = false;
  rec.alive_time = now;
  rec.hold_until = 0;
  rec.hold_secs = 0;
  rec.holdby = kHoldByUserHost;
  rec.zombie_secs = static_cast<int32_t>(server.zombie_period);
  rec.started_time = now;
  rec.check_time = now;
  util::set_identity(rec.who, user, host, display);
  rec.grants = nullptr;

  if (server.verbosity >= 4)
    logging::log_event(cid, nullptr, 1, "%sonnected, pid=%d/%s/%d",
                       marker == net::kMarkerRestore ? "Rec" : "C", pid,
                       net::addr_text(addr, where), handle);
  return net::kStOk;
}

void remember_replies(net::ReplyTo& reply, long cid) {
  reply.cid = cid;
  Client& rec = client_table.rec[cid];
  reply.memory = &rec.last_reply;
  reply.memory_seq = &rec.last_seq;
}

bool valid_client(long cid, int32_t pid, const net::Addr_t& addr, int32_t handle) {
  if (!cid_in_table(cid)) return false;
  const Client& rec = client_table.rec[cid];
  return rec.pid == pid && rec.handle == handle && net::addr_equal(rec.addr, addr);
}

bool client_departed(long cid) {
  return cid_in_table(cid) && client_table.rec[cid].state == kHeld &&
         client_table.rec[cid].departed;
}

namespace {

void mark_alive(Client& rec, time_t now) {
  rec.alive_time = now;
  if (rec.hold_secs != 0) rec.hold_until = now + rec.hold_secs;
}

}  // namespace

void touch_client(long cid, int32_t pid, const net::Addr_t& addr, int32_t handle, time_t now) {
  if (valid_client(cid, pid, addr, handle)) mark_alive(client_table.rec[cid], now);
}

void touch_process(int32_t pid, const net::Addr_t& addr, time_t now) {
  for (long cid = 1; cid < client_table.size; ++cid) {
    Client& rec = client_table.rec[cid];
    if (rec.pid == pid && net::addr_equal(rec.addr, addr)) mark_alive(rec, now);
  }
}

bool client_is_dead(long cid) {
  return client_table.rec != nullptr && cid >= 0 && cid < client_table.size &&
         client_table.rec[cid].state == kDead;
}

void alive_request(const net::Request& r) {
  long cid = r.cid;
  if (r.all_sessions) touch_process(r.pid, r.sender, r.now);
  if (!valid_client(cid, r.pid, r.sender, r.handle)) {
    net::quick_reply(r, net::kStError);
    return;
  }
  // Every pack this client holds a token of must still be granted here.
  for (const catalogue::Grant_t* g = client_table.rec[cid].grants; g != nullptr; g = g->next) {
    const catalogue::Pack* pack = g->pack;
    if (pack == nullptr || net::addr_equal(pack->master, server.my_addr)) continue;
    char status;
    if (net::addr_is_null(pack->master)) {
      if (server.verbosity >= 7)
        logging::log_event(0, nullptr, 1, "Not enough servers up (no master)");
      status = net::kStNoMaster;
    } else {
      if (server.verbosity >= 7) logging::log_event(0, nullptr, 1, "No longer valid master");
      status = net::kStNotMaster;
    }
    net::Packet_t pkt;
    net::make_reply(r, &pkt, status);
    net::hex_put(pkt.b + net::kOffPid, static_cast<long>(server.server_pid), net::kLenPid);
    net::field_put(pkt.b + net::kOffFeature, pack->name, net::kLenFeature);
    // Burial frees the grant list the walk was on: it comes last.
    if (status == net::kStNotMaster) bury_client(cid, r.now);
    net::send_reply(r, &pkt);
    return;
  }
  net::quick_reply(r, net::kStOk);
}

void bye_request(const net::Request& r) {
  long cid = r.cid;
  time_t now = r.now;
  Client& rec = client_table.rec[cid];
  if (rec.hold_secs != 0) {
    rec.hold_until = now + rec.hold_secs;
    rec.state = kHeld;
    rec.departed = true;
  } else {
    rec.hold_until = 0;
  }
  net::quick_reply(r, net::kStOk);
  if (rec.hold_until > now && rec.grants != nullptr) {
    if (server.verbosity >= 4)
      logging::log_event(cid, nullptr, 1, "Held Disconnect (%ld)",
                         static_cast<long>(rec.hold_secs));
    return;
  }
  bury_client(cid, now);
}

int bury_client(long cid, time_t now) {
  if (!cid_in_table(cid) || client_table.rec[cid].state == kFree) return -1;
  if (server.verbosity >= 7) logging::log_event(cid, nullptr, 1, "Burying client %ld", cid);
  if (client_hooks.release_grants != nullptr) client_hooks.release_grants(cid, now);
  if (server.verbosity >= 4) logging::log_event(cid, nullptr, 1, "Disconnected");
  Client& rec = client_table.rec[cid];
  rec.last_seq = 0;
  rec.pid = 0;
  rec.addr = net::Addr_t{};
  rec.handle = -1;
  rec.state = kFree;
  rec.departed = false;
  rec.alive_time = 0;
  rec.zombie_secs = 0;
  rec.hold_secs = 0;
  rec.hold_until = 0;
  rec.holdby = 0;
  rec.started_time = 0;
  rec.check_time = 0;
  rec.who = util::Identity{};
  rec.grants = nullptr;
  return 0;
}

std::string index_faults() { return {}; }

}  // namespace tlmd::clients
