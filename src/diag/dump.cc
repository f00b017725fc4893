// The state dump: clients, features with their queues, packs and slots, and
// the reservation section, written block by block into the log.

#include "diag/dump.h"

#include <cstdio>
#include <string>

#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/addr.h"
#include "policy/resvfile.h"
#include "redundancy/peers.h"
#include "replica/replica.h"
#include "util/clock.h"
#include "util/util.h"

namespace tlmd::diag {

namespace {

// Room for any text shown from a name, a vendor-data field or a reservation
// line (a line of the file holds at most 1023 characters).
constexpr size_t kTextMax = logging::kLineMax;
// time_text: 18 characters and a terminator; addr_text: a dotted address
// and a terminator.
constexpr size_t kTimeBuf = 19;
constexpr size_t kAddrBuf = 16;
// Room for a token count written in decimal.
constexpr size_t kCountBuf = 24;

// The identifier of the slot a grant occupies; 0 when the grant does not
// name a slot of its pack, so a damaged record cannot make the dump read
// outside the slot array.
int grant_lid(const catalogue::Grant_t& g) {
  const catalogue::Pack* p = g.pack;
  if (p == nullptr || p->slots == nullptr || g.slot < 0 || g.slot >= p->numslots) return 0;
  return p->slots[g.slot].lid;
}

void dump_grants(const clients::Client& c) {
  int n = 1;
  for (const catalogue::Grant_t* g = c.grants; g != nullptr; g = g->next, ++n) {
    char name[kTextMax];
    logging::printable_copy(g->pack != nullptr ? g->pack->name : nullptr, name, sizeof name);
    logging::log_raw("\tfeature #%d: %s Slot %ld LID %d\n", n, name, g->slot, grant_lid(*g));
  }
}

// The names of an identity as the log shows them: control bytes as '?'.
util::Identity printable(const util::Identity& id) {
  util::Identity shown;
  logging::printable_copy(id.user, shown.user, sizeof shown.user);
  logging::printable_copy(id.host, shown.host, sizeof shown.host);
  logging::printable_copy(id.display, shown.display, sizeof shown.display);
  return shown;
}

void dump_client(long cid, const clients::Client& c) {
  util::Identity who = printable(c.who);
  char addr[kAddrBuf], started[kTimeBuf], alive[kTimeBuf], hold[kTimeBuf], check[kTimeBuf];
  logging::log_raw(
      "<%02ld> %s@%s:%s pid=%u, ip=%s, handle=%d\n\tStarted\t%s\n\tAlive\t%s\n\tHold\t%s\n"
      "\tCheck\t%s\n",
      cid, who.user, who.host, who.display, static_cast<unsigned>(c.pid),
      net::addr_text(c.addr, addr), static_cast<int>(c.handle),
      logging::time_text(util::wall_of(c.started_time), started),
      logging::time_text(util::wall_of(c.alive_time), alive),
      logging::time_text(util::wall_of(c.hold_until), hold),
      logging::time_text(util::wall_of(c.check_time), check));
  dump_grants(c);
}

// Every record with a user name, whatever its state: held and dead clients
// are what an operator most often looks for.
void dump_clients() {
  logging::log_raw("%s:\n", "*** Clients table");
  const clients::ClientTable& table = clients::client_table;
  if (table.rec == nullptr) return;
  for (long cid = 1; cid < table.size; ++cid) {
    const clients::Client& c = table.rec[cid];
    if (c.who.user[0] != '\0') dump_client(cid, c);
  }
}

void dump_waiters(const alloc::Waiter_t* queue) {
  logging::log_section("WAIT QUEUE START");
  int n = 1;
  for (const alloc::Waiter_t* w = queue; w != nullptr; w = w->next, ++n) {
    util::Identity who = printable(w->who);
    char addr[kAddrBuf], since[kTimeBuf];
    logging::log_raw(
        "    [%02d] %s@%s:%s\n\tcid %ld, pid %d ip %s handle %d ntokens %ld\n"
        "\tIn wait queue since %s\n",
        n, who.user, who.host, who.display, static_cast<long>(w->cid), static_cast<int>(w->pid),
        net::addr_text(w->addr, addr), static_cast<int>(w->handle), static_cast<long>(w->ntokens),
        logging::time_text(util::wall_of(w->since), since));
  }
  logging::log_section("WAIT QUEUE END");
}

// Slot lines: only slots holding grants or set aside for a queued client.
void dump_slots(const catalogue::Pack& p) {
  logging::log_raw("     SLOTS: ----------------------------\n");
  if (p.slots == nullptr) return;
  for (int j = 0; j < p.numslots; ++j) {
    const catalogue::Slot_t& s = p.slots[j];
    if (s.share_count == 0 && s.resv_cid == 0) continue;
    char addr[kAddrBuf];
    logging::log_raw("\t[%02d] ntokens=%ld share_count=%d resv_cid=%ld resv_pid=%d/%s/%d", j,
                     static_cast<long>(s.ntokens), static_cast<int>(s.share_count),
                     static_cast<long>(s.resv_cid), static_cast<int>(s.resv_pid),
                     net::addr_text(s.resv_addr, addr), static_cast<int>(s.resv_handle));
    if (s.resv_since != 0) {
      char since[kTimeBuf];
      logging::log_raw(" reserved since %s",
                       logging::time_text(util::wall_of(s.resv_since), since));
    }
    logging::log_raw("\n");
  }
}

// A pack without an alias or vendor data (absent or empty) shows the
// placeholder instead.
void dump_pack(int feature_no, const catalogue::Pack& p) {
  char name[kTextMax], alias[kTextMax], vdata[kTextMax], licenses[kCountBuf];
  logging::printable_copy(p.name, name, sizeof name);
  bool has_alias = p.alias != nullptr && p.alias[0] != '\0';
  logging::printable_copy(has_alias ? p.alias : "none", alias, sizeof alias);
  bool has_vdata = p.vendordata != nullptr && p.vendordata[0] != '\0';
  logging::printable_copy(has_vdata ? p.vendordata : "(none)", vdata, sizeof vdata);
  if (p.licenses == catalogue::kUnlimited)
    std::snprintf(licenses, sizeof licenses, "U");
  else
    std::snprintf(licenses, sizeof licenses, "%ld", static_cast<long>(p.licenses));

  logging::log_raw("(%02d) %s alias=\"%s\"; %09lu\n", feature_no, name, alias,
                   static_cast<unsigned long>(p.id));
  logging::log_raw("\tvdata=%s numslots=%d licenses=%s softlimit=%ld totalresv=%ld\n", vdata,
                   static_cast<int>(p.numslots), licenses, static_cast<long>(p.softlimit),
                   static_cast<long>(p.totalresv));
  logging::log_raw("\tin_use_resv=%ld inuse_free=%ld\n", static_cast<long>(p.in_use_resv),
                   static_cast<long>(p.inuse_free));
  dump_slots(p);
}

void dump_features() {
  logging::log_section("*** Features table");
  int n = 1;
  for (const catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next, ++n) {
    if (f->waitq != nullptr) dump_waiters(f->waitq);
    char name[kTextMax];
    logging::log_section("LICPAKS %s", logging::printable_copy(f->name, name, sizeof name));
    for (const catalogue::Pack* p = f->packs; p != nullptr; p = p->next) dump_pack(n, *p);
    logging::log_section("%s", "");
  }
}

// The books as replicated to or from the group's other servers: a line per
// session and grant, equal on a master and a shadow whose copy is complete.
void dump_replication() {
  if (redundancy::peer_table.count <= 1) return;
  logging::log_section("*** Replicated books");
  std::string text = replica::dump_text(util::now_seconds());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    logging::log_raw("%.*s\n", static_cast<int>(end - start), text.c_str() + start);
    start = end + 1;
  }
}

}  // namespace

void dump_state() {
  if (logging::log_state.stream == nullptr) return;
  logging::log_section("START OF DUMP");
  dump_clients();
  dump_features();
  policy::dump_resv("*** Reserve table");
  dump_replication();
  logging::log_section("END OF DUMP");
}

}  // namespace tlmd::diag
