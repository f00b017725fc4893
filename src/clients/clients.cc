#include "clients/clients.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "catalogue/catalogue.h"
#include "clients/zombies.h"
#include "log/log.h"
#include "net/reply.h"
#include "util/keyfile.h"
#include "util/mem.h"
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

// The key of a process in the process index: its pid and IPv4 address.
uint64_t process_key(int32_t pid, const net::Addr_t& addr) {
  return static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32 | addr.w[0];
}

// Puts record cid, just taken into use, first in its process's list.
void process_add(long cid) {
  ClientTable& t = client_table;
  Client& rec = t.rec[cid];
  int32_t& first = t.processes[process_key(rec.pid, rec.addr)];
  rec.process_prev = 0;
  rec.process_next = first;
  if (first != 0) t.rec[first].process_prev = static_cast<int32_t>(cid);
  first = static_cast<int32_t>(cid);
  ++t.hosts[rec.addr.w[0]];
}

// Makes sure the process index has a list for pid at addr, so that putting
// a record in it cannot fail; false when memory is short.
bool process_room(int32_t pid, const net::Addr_t& addr) {
  try {
    client_table.processes.try_emplace(process_key(pid, addr), 0);
    client_table.hosts.try_emplace(addr.w[0], 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Takes record cid, going out of use, out of its process's list.
void process_remove(long cid) {
  ClientTable& t = client_table;
  Client& rec = t.rec[cid];
  if (rec.process_next != 0) t.rec[rec.process_next].process_prev = rec.process_prev;
  if (rec.process_prev != 0) {
    t.rec[rec.process_prev].process_next = rec.process_next;
  } else {
    auto it = t.processes.find(process_key(rec.pid, rec.addr));
    if (it != t.processes.end()) {
      if (rec.process_next != 0)
        it->second = rec.process_next;
      else
        t.processes.erase(it);
    }
  }
  rec.process_prev = 0;
  rec.process_next = 0;
  auto host = t.hosts.find(rec.addr.w[0]);
  if (host != t.hosts.end() && --host->second <= 0) t.hosts.erase(host);
}

// Wipes the visible records of the table's block: they hold session
// secrets, and the block is about to be given back.
void wipe_records() {
  ClientTable& t = client_table;
  if (t.rec != nullptr) sodium_memzero(t.rec, static_cast<size_t>(t.size) * sizeof(Client));
}

// Makes room for records up to count, moving the block when it must: twice
// the records each time, so that a growth by 50 rarely moves it. The move
// is made here rather than by realloc, so that the old block is wiped
// before it is given back. The new records are left untouched, so their
// pages are not resident. False when memory is short.
bool reserve_records(long count) {
  ClientTable& t = client_table;
  if (count <= t.capacity) return true;
  long capacity = t.capacity * 2 < kMaxClients ? t.capacity * 2 : kMaxClients;
  if (capacity < count) capacity = count;
  void* block = util::mem_malloc(static_cast<size_t>(capacity) * sizeof(Client));
  if (block == nullptr) return false;
  if (t.rec != nullptr) {
    std::memcpy(block, static_cast<const void*>(t.rec),
                static_cast<size_t>(t.size) * sizeof(Client));
    wipe_records();
    util::mem_free(t.rec);
  }
  t.rec = static_cast<Client*>(block);
  t.capacity = capacity;
  return true;
}

// Forgets the session secret of rec, and its copy in the INIT reply kept
// for resends (no other reply uses those bytes).
void forget_secret(Client& rec) {
  sodium_memzero(rec.secret, sizeof rec.secret);
  rec.has_secret = false;
  sodium_memzero(rec.last_reply.b + net::kOffSecret, net::kLenSecret);
}

// Makes records old_size..new_size-1 visible: zeroed, so free.
void show_records(long old_size, long new_size) {
  ClientTable& t = client_table;
  std::memset(static_cast<void*>(t.rec + old_size), 0,
              static_cast<size_t>(new_size - old_size) * sizeof(Client));
  t.size = new_size;
  for (long cid = old_size > 0 ? old_size : 1; cid < new_size; ++cid)
    util::bits_add(t.free_cids, cid);
}

}  // namespace

bool create_client_table() {
  ClientTable& t = client_table;
  try {
    util::bits_reserve(t.free_cids, kMaxClients);
    util::bits_reserve(t.held_cids, kMaxClients);
  } catch (const std::bad_alloc&) {
    destroy_client_table();
    return false;
  }
  if (!reserve_records(kTableStep)) {
    destroy_client_table();
    return false;
  }
  show_records(0, kTableStep);
  logging::log_hooks.client_names = names_of;
  return true;
}

void destroy_client_table() {
  logging::log_hooks.client_names = nullptr;
  // Each record owns its grants list. The slots they name are left alone:
  // the catalogue is reset on its own.
  for (long cid = 1; cid < client_table.size; ++cid) {
    catalogue::Grant_t* g = client_table.rec[cid].grants.first_;
    client_table.rec[cid].grants.first_ = nullptr;
    while (g != nullptr) {
      catalogue::Grant_t* next = g->next;
      util::mem_free(g);
      g = next;
    }
  }
  wipe_records();
  util::mem_free(client_table.rec);
  client_table = ClientTable{};
}

void reset_clients() {
  destroy_client_table();
  zombie_state = ZombieState{};
}

bool cid_in_table(long cid) {
  return client_table.rec != nullptr && cid > 0 && cid < client_table.size;
}

void set_state(long cid, int32_t state) {
  ClientTable& t = client_table;
  Client& rec = t.rec[cid];
  int32_t old = rec.state;
  rec.state = state;
  // CID 0 is never a client: no index holds it.
  if (cid <= 0 || cid >= t.size || old == state) return;
  if (old == kFree) {
    util::bits_remove(t.free_cids, cid);
    process_add(cid);
    if (++t.in_use > t.in_use_max) t.in_use_max = t.in_use;
  } else if (state == kFree) {
    process_remove(cid);
    util::bits_add(t.free_cids, cid);
    --t.in_use;
  }
  if (old == kHeld) util::bits_remove(t.held_cids, cid);
  if (state == kHeld) util::bits_add(t.held_cids, cid);
  session_changed(cid);
}

long host_sessions(uint32_t ipv4) {
  auto it = client_table.hosts.find(ipv4);
  return it != client_table.hosts.end() ? it->second : 0;
}

long next_held(long after) {
  long cid = util::bits_next(client_table.held_cids, after + 1);
  return cid > 0 && cid < client_table.size ? cid : -1;
}

long NEW_CLIENT() {
  ClientTable& t = client_table;
  long cid = util::bits_next(t.free_cids, 1);
  if (cid > 0 && cid < t.size) {
    if (logging::logs(logging::Level::kDetail))
      logging::log_event(0, nullptr, 1, "NEW_CLIENT finds free CID %ld", cid);
    return cid;
  }
  long old_size = t.size;
  long new_size = old_size + kTableStep < kMaxClients ? old_size + kTableStep : kMaxClients;
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(0, nullptr, 1, "NEW_CLIENT: growing client list from %ld to %ld", old_size,
                       new_size);
  if (new_size <= old_size || !reserve_records(new_size)) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 2, "Client list alloc failed");
    return -1;
  }
  show_records(old_size, new_size);
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(0, nullptr, 1, "NEW_CLIENT: returns CID %d", static_cast<int>(old_size));
  return old_size;
}

char DO_INIT(time_t now, int32_t pid, const net::Addr_t& addr, int32_t handle, char marker,
             const char* user, const char* host, const char* display, long* new_cid) {
  char where[16];
  if (logging::logs(logging::Level::kTrace))
    logging::log_event(0, nullptr, 1, "DO_INIT: pid=%d/%s/%d", pid, net::addr_text(addr, where),
                       handle);
  long cid = NEW_CLIENT();
  if (cid <= 0) return net::kStError;
  if (!process_room(pid, addr)) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 2, "Client list alloc failed");
    return net::kStError;
  }
  *new_cid = cid;

  Client& rec = client_table.rec[cid];
  rec.pid = pid;
  rec.addr = addr;
  rec.handle = handle;
  // After pid and address: they place the record in the process index.
  set_state(cid, kActive);
  rec.departed = false;
  // A reused record starts without a secret; INIT gives one when asked.
  forget_secret(rec);
  rec.alive_time = now;
  rec.hold_until = 0;
  rec.hold_secs = 0;
  rec.holdby = kHoldByUserHost;
  rec.zombie_secs = static_cast<int32_t>(server.zombie_period);
  rec.started_time = now;
  rec.check_time = now;
  util::set_identity(rec.who, user, host, display);
  // A free record holds no grants (bookkeeping_faults checks it): the new
  // session starts with none.

  if (logging::logs(logging::Level::kSessions))
    logging::log_event(cid, nullptr, 1, "%sonnected, pid=%d/%s/%d",
                       marker == net::kMarkerRestore ? "Rec" : "C", pid,
                       net::addr_text(addr, where), handle);
  return net::kStOk;
}

void new_session_secret(long cid, unsigned char* out) {
  Client& rec = client_table.rec[cid];
  util::random_bytes(rec.secret, sizeof rec.secret);
  rec.has_secret = true;
  std::memcpy(out, rec.secret, sizeof rec.secret);
  session_changed(cid);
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

bool session_secret_ok(long cid, const unsigned char* secret) {
  if (!cid_in_table(cid)) return false;
  const Client& rec = client_table.rec[cid];
  if (!rec.has_secret) return true;
  return secret != nullptr && util::same_bytes(rec.secret, secret, sizeof rec.secret);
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

void touch_process(int32_t pid, const net::Addr_t& addr, const unsigned char* secret, time_t now) {
  ClientTable& t = client_table;
  if (t.rec == nullptr) return;
  auto it = t.processes.find(process_key(pid, addr));
  if (it != t.processes.end()) {
    // pid and address are anybody's to claim: a session with a secret is
    // kept alive only by a request that carries it.
    for (long cid = it->second; cid != 0; cid = t.rec[cid].process_next) {
      if (session_secret_ok(cid, secret)) mark_alive(t.rec[cid], now);
    }
  }
  // A free record has pid 0 and no address: such a process touches them too.
  if (pid != 0 || !net::addr_is_null(addr)) return;
  for (long cid = util::bits_next(t.free_cids, 1); cid > 0 && cid < t.size;
       cid = util::bits_next(t.free_cids, cid + 1))
    mark_alive(t.rec[cid], now);
}

bool client_is_dead(long cid) {
  return client_table.rec != nullptr && cid >= 0 && cid < client_table.size &&
         client_table.rec[cid].state == kDead;
}

void alive_request(const net::Request& r) {
  long cid = r.cid;
  if (r.all_sessions) touch_process(r.pid, r.sender, r.secret, r.now);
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
      if (logging::logs(logging::Level::kDetail))
        logging::log_event(0, nullptr, 1, "Not enough servers up (no master)");
      status = net::kStNoMaster;
    } else {
      if (logging::logs(logging::Level::kDetail))
        logging::log_event(0, nullptr, 1, "No longer valid master");
      status = net::kStNotMaster;
    }
    net::Packet_t pkt;
    net::make_reply(r, &pkt, status);
    net::hex_put(pkt.b + net::kOffPid, static_cast<long>(server.server_pid), net::kLenPid);
    net::field_put(pkt.b + net::kOffFeature, pack->name, net::kLenFeature);
    // Burial frees the grant list the walk was on: it comes last.
    if (status == net::kStNotMaster) bury_client(cid, r.now, EndReason::kNotMaster);
    net::send_reply(r, &pkt);
    return;
  }
  // Tokens given up at a change of master: the client is to take them back
  // at the master.
  if (client_table.rec[cid].moved_pack[0] != '\0') {
    if (logging::logs(logging::Level::kDetail))
      logging::log_event(0, nullptr, 1, "No longer valid master");
    net::Packet_t pkt;
    net::make_reply(r, &pkt, net::kStNotMaster);
    net::hex_put(pkt.b + net::kOffPid, static_cast<long>(server.server_pid), net::kLenPid);
    net::field_put(pkt.b + net::kOffFeature, client_table.rec[cid].moved_pack, net::kLenFeature);
    bury_client(cid, r.now, EndReason::kNotMaster);
    net::send_reply(r, &pkt);
    return;
  }
  net::quick_reply(r, net::kStOk);
}

void note_moved(long cid, const char* pack_name) {
  if (!cid_in_table(cid) || client_table.rec[cid].moved_pack[0] != '\0') return;
  util::copy_cut(client_table.rec[cid].moved_pack, pack_name, net::kLenFeature);
}

void bye_request(const net::Request& r) {
  long cid = r.cid;
  time_t now = r.now;
  Client& rec = client_table.rec[cid];
  if (rec.hold_secs != 0) {
    rec.hold_until = now + rec.hold_secs;
    set_state(cid, kHeld);
    rec.departed = true;
  } else {
    rec.hold_until = 0;
  }
  net::quick_reply(r, net::kStOk);
  if (rec.hold_until > now && rec.grants != nullptr) {
    if (logging::logs(logging::Level::kSessions))
      logging::log_event(cid, nullptr, 1, "Held Disconnect (%ld)",
                         static_cast<long>(rec.hold_secs));
    if (client_hooks.hold_started != nullptr) client_hooks.hold_started(cid, now);
    return;
  }
  bury_client(cid, now);
}

int bury_client(long cid, time_t now, EndReason why) {
  if (!cid_in_table(cid) || client_table.rec[cid].state == kFree) return -1;
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(cid, nullptr, 1, "Burying client %ld", cid);
  if (client_hooks.release_grants != nullptr) client_hooks.release_grants(cid, now, why);
  if (logging::logs(logging::Level::kSessions)) logging::log_event(cid, nullptr, 1, "Disconnected");
  Client& rec = client_table.rec[cid];
  // Before pid and address are cleared: they find the record in the process
  // index.
  set_state(cid, kFree);
  rec.last_seq = 0;
  rec.pid = 0;
  rec.addr = net::Addr_t{};
  rec.handle = -1;
  rec.departed = false;
  rec.moved_pack[0] = '\0';
  forget_secret(rec);
  rec.alive_time = 0;
  rec.zombie_secs = 0;
  rec.hold_secs = 0;
  rec.hold_until = 0;
  rec.holdby = 0;
  rec.started_time = 0;
  rec.check_time = 0;
  rec.who = util::Identity{};
  return 0;
}

void set_names(long cid, const util::Identity& who) {
  if (!cid_in_table(cid)) return;
  util::Identity& names = client_table.rec[cid].who;
  if (client_hooks.session_changed == nullptr) {
    names = who;
  } else if (std::memcmp(&names, &who, sizeof who) != 0) {
    names = who;
    client_hooks.session_changed(cid);
  }
}

void session_changed(long cid) {
  if (client_hooks.session_changed != nullptr) client_hooks.session_changed(cid);
}

SessionCopy copy_session(long cid) {
  const Client& rec = client_table.rec[cid];
  SessionCopy s;
  s.pid = rec.pid;
  s.handle = rec.handle;
  s.addr = rec.addr;
  s.init_port = rec.init_port;
  s.state = rec.state;
  s.departed = rec.departed;
  s.zombie_secs = rec.zombie_secs;
  s.hold_secs = rec.hold_secs;
  s.hold_until = rec.hold_until;
  s.holdby = rec.holdby;
  s.started_time = rec.started_time;
  s.who = rec.who;
  s.has_secret = rec.has_secret;
  std::memcpy(s.secret, rec.secret, sizeof s.secret);
  return s;
}

bool install_session(long cid, const SessionCopy& s, time_t now) {
  ClientTable& t = client_table;
  if (t.rec == nullptr || cid <= 0 || cid >= kMaxClients) return false;
  if (cid >= t.size) {
    long new_size = t.size;
    while (new_size <= cid) new_size = std::min(new_size + kTableStep, kMaxClients);
    if (!reserve_records(new_size)) return false;
    show_records(t.size, new_size);
  }
  if (t.rec[cid].state != kFree || !process_room(s.pid, s.addr)) return false;
  Client& rec = t.rec[cid];
  rec.pid = s.pid;
  rec.addr = s.addr;
  rec.handle = s.handle;
  rec.init_port = s.init_port;
  // After pid and address: they place the record in the process index.
  set_state(cid, s.state == kHeld || s.state == kDead ? s.state : kActive);
  rec.departed = s.departed;
  forget_secret(rec);
  if (s.has_secret) {
    std::memcpy(rec.secret, s.secret, sizeof rec.secret);
    rec.has_secret = true;
  }
  rec.last_seq = 0;
  rec.alive_time = now;
  rec.zombie_secs = s.zombie_secs;
  rec.hold_secs = s.hold_secs;
  rec.hold_until = s.hold_until;
  rec.holdby = s.holdby;
  rec.started_time = s.started_time;
  rec.check_time = now;
  rec.moved_pack[0] = '\0';
  rec.who = s.who;
  return true;
}

void append_grant(const catalogue::LedgerKey&, long cid, catalogue::Grant_t* g) {
  catalogue::Grant_t** tail = &client_table.rec[cid].grants.first_;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = g;
}

catalogue::Grant_t* unlink_grant(const catalogue::LedgerKey&, long cid,
                                 const catalogue::Grant_t* g) {
  catalogue::Grant_t** link = &client_table.rec[cid].grants.first_;
  while (*link != nullptr && *link != g) link = &(*link)->next;
  catalogue::Grant_t* found = *link;
  if (found != nullptr) *link = found->next;
  return found;
}

catalogue::Grant_t* take_grants(const catalogue::LedgerKey&, long cid) {
  catalogue::Grant_t* g = client_table.rec[cid].grants.first_;
  client_table.rec[cid].grants.first_ = nullptr;
  return g;
}

namespace {

// One line of index_faults about record cid.
void add_fault(std::string& faults, long cid, const char* what) {
  faults += "CID " + std::to_string(cid) + " " + what + "\n";
}

// Walks each process's list: every record on it is visible and in use,
// carries the list's key and links back to the one before. Marks the
// records seen.
void check_process_lists(std::vector<char>& seen, std::string& faults) {
  const ClientTable& t = client_table;
  for (const auto& [key, first] : t.processes) {
    if (first == 0) faults += "an empty process list is kept\n";
    long prev = 0;
    for (long cid = first; cid != 0; prev = cid, cid = t.rec[cid].process_next) {
      if (cid < 1 || cid >= t.size) {
        add_fault(faults, cid, "in a process list is outside the table");
        break;
      }
      // Seen before: the list runs in a circle, or two lists meet.
      if (seen[static_cast<size_t>(cid)] != 0) {
        add_fault(faults, cid, "is in a process list twice");
        break;
      }
      seen[static_cast<size_t>(cid)] = 1;
      const Client& rec = t.rec[cid];
      if (rec.state == kFree) add_fault(faults, cid, "is free but in a process list");
      if (process_key(rec.pid, rec.addr) != key)
        add_fault(faults, cid, "is in another process's list");
      if (rec.process_prev != prev) add_fault(faults, cid, "links back to the wrong record");
    }
  }
}

// A member of set at or above size, where no record is visible, or CID 0.
void check_outside(const util::BitSet& set, const char* in_set, std::string& faults) {
  if (util::bits_has(set, 0)) add_fault(faults, 0, in_set);
  long cid = util::bits_next(set, client_table.size);
  if (cid >= 0) add_fault(faults, cid, in_set);
}

}  // namespace

std::string index_faults() {
  const ClientTable& t = client_table;
  std::string faults;
  if (t.rec == nullptr) return faults;
  std::vector<char> seen(static_cast<size_t>(t.size), 0);
  check_process_lists(seen, faults);
  long in_use = 0;
  std::unordered_map<uint32_t, int32_t> hosts;
  for (long cid = 1; cid < t.size; ++cid) {
    const Client& rec = t.rec[cid];
    bool is_free = rec.state == kFree;
    in_use += !is_free;
    if (!is_free) ++hosts[rec.addr.w[0]];
    if (is_free != util::bits_has(t.free_cids, cid))
      add_fault(faults, cid,
                is_free ? "is free but not in the free set" : "is in the free set but not free");
    bool is_held = rec.state == kHeld;
    if (is_held != util::bits_has(t.held_cids, cid))
      add_fault(faults, cid,
                is_held ? "is held but not in the held set" : "is in the held set but not held");
    if (!is_free && seen[static_cast<size_t>(cid)] == 0)
      add_fault(faults, cid, "is in use but in no process list");
  }
  check_outside(t.free_cids, "is in the free set outside the table", faults);
  check_outside(t.held_cids, "is in the held set outside the table", faults);
  if (in_use != t.in_use)
    faults +=
        std::to_string(in_use) + " records in use, counted " + std::to_string(t.in_use) + "\n";
  for (const auto& [addr, n] : t.hosts) {
    auto it = hosts.find(addr);
    if (n != 0 && (it == hosts.end() || it->second != n))
      faults += "host " + std::to_string(addr) + " counted " + std::to_string(n) + " sessions\n";
  }
  for (const auto& [addr, n] : hosts) {
    if (host_sessions(addr) != n)
      faults += "host " + std::to_string(addr) + " has " + std::to_string(n) + " sessions\n";
  }
  return faults;
}

void note_init_port(long cid, uint16_t port) {
  if (cid_in_table(cid)) client_table.rec[cid].init_port = port;
}

long init_repeated_by(int32_t pid, const net::Addr_t& addr, int32_t handle, uint16_t port,
                      unsigned char seq) {
  const ClientTable& t = client_table;
  if (t.rec == nullptr) return 0;
  auto it = t.processes.find(process_key(pid, addr));
  if (it == t.processes.end()) return 0;
  for (long cid = it->second; cid != 0; cid = t.rec[cid].process_next) {
    const Client& rec = t.rec[cid];
    // The port as well: the remembered reply goes where the INIT's reply
    // went, so a repeat learns nothing that the first reply did not say.
    if (rec.state != kActive || rec.handle != handle || rec.init_port != port) continue;
    const unsigned char* b = rec.last_reply.b;
    if (rec.last_seq == seq && b[net::kOffMarker] == static_cast<unsigned char>(net::kInit) &&
        b[net::kOffCode] == static_cast<unsigned char>(net::kStOk))
      return cid;
  }
  return 0;
}

}  // namespace tlmd::clients
