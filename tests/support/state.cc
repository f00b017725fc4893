/*
 * Gives each test the server's global state freshly reset, with the clock set to kNow and a log
 * file in the test's directory. ReplySocketTest adds a pair of loopback sockets, so that a handler
 * given a request() can answer through to_ and receive() reads the answer. The helpers at the end
 * put packs, slot use and tokens straight into the tables, without a client's datagram.
 */
#include "support/state.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "alloc/grant.h"
#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "policy/resvfile.h"
#include "tlmd/tlmd.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::testing {

void StateTest::SetUp() {
  server_reset();
  util::set_test_clock(kNow);
  connect_layers();
  reset_state();
  logging::log_init();
  server.verbosity = 9;
  server.log_file = dir.file("server.log");
  ASSERT_TRUE(logging::log_open("w"));
  ASSERT_TRUE(clients::create_client_table());
}

void StateTest::TearDown() {
  logging::log_init();
  reset_state();
  util::set_test_clock(0);
  server_reset();
}

std::string StateTest::logged() {
  logging::log_flush();
  return read_file(server.log_file);
}

void ReplySocketTest::SetUp() {
  StateTest::SetUp();
  // A failed ASSERT inside StateTest::SetUp() returns only from that function, so the failure is
  // checked before going on.
  ASSERT_FALSE(HasFatalFailure());
  server.my_addr = kHere;
  sockaddr_in server_addr{};
  server.server_socket = bind_loopback_udp(&server_addr);
  to_ = net::ReplyTo{};
  to_.sock = server.server_socket;
  client_ = bind_loopback_udp(&to_.dest);
  ASSERT_GE(server.server_socket, 0);
  ASSERT_GE(client_, 0);
}

void ReplySocketTest::TearDown() {
  net::close_socket(&server.server_socket);
  net::close_socket(&client_);
  StateTest::TearDown();
}

// Each request points at the fixture's one to_, so building a second request also changes where
// the first one's reply is remembered.
net::Request ReplySocketTest::request(long cid, char code, unsigned char seq) {
  net::Request r;
  r.code = code;
  r.seq = seq;
  r.version = net::kVersionCurrent;
  r.cid = cid;
  r.now = util::now_seconds();
  r.sender = kHere;
  r.local = true;
  if (clients::cid_in_table(cid)) {
    const clients::Client& rec = clients::client_table.rec[cid];
    r.pid = rec.pid;
    r.handle = rec.handle;
    r.sender = rec.addr;
    r.who = rec.who;
    clients::remember_replies(to_, cid);
  } else {
    to_.cid = cid;
    to_.memory = nullptr;
    to_.memory_seq = nullptr;
  }
  r.reply = &to_;
  return r;
}

bool ReplySocketTest::receive(net::Packet_t* reply) {
  pollfd fd{client_, POLLIN, 0};
  return poll(&fd, 1, 2000) == 1 && recv(client_, reply->b, sizeof reply->b, 0) > 0;
}

catalogue::Pack* add_test_pack(const char* feature, uint32_t id, int32_t licenses,
                               const char* alias) {
  catalogue::PackSpec spec;
  spec.feature = feature;
  spec.alias = alias;
  spec.number = static_cast<int32_t>(id);
  spec.id = id;
  spec.licenses = licenses;
  EXPECT_EQ(catalogue::add_pack(spec), 0);
  // A feature can have several packs, so the new one is found by its id.
  for (catalogue::Pack* p = catalogue::first_pack(feature); p != nullptr; p = p->next)
    if (p->id == id) return p;
  ADD_FAILURE() << "pack " << id << " of " << feature << " not added";
  return nullptr;
}

void FixtureWrite::slot_use(catalogue::Pack* pack, long slot, int32_t delta) {
  // Slots count from 1: with numslots 4, slots 1 to 3 pass.
  if (pack != nullptr && slot >= 1 && slot < pack->numslots && pack->slots[slot].resv != nullptr)
    pack->slots[slot].resv->inuse.add(key(), delta);
  catalogue::slot_use(key(), pack, slot, delta);
}

// The cid must already be in the client table, as it is not checked here. A failed ASSERT ends
// only this helper, so a caller that relies on the token has to check HasFatalFailure().
void give_test_token(long cid, catalogue::Pack* pack, time_t now) {
  const clients::Client& rec = clients::client_table.rec[cid];
  int32_t hold = 0;
  long slot = alloc::find_slot(pack, rec.who.user, rec.who.host, rec.addr, 1, &hold);
  ASSERT_GE(slot, 1) << "no room in " << pack->name;
  ASSERT_TRUE(alloc::give_client_feature(cid, pack, slot, 0, rec.who.user, rec.who.host,
                                         rec.who.display, 1, now));
}

}  // namespace tlmd::testing
