#include "support/state.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "datastore/datastore.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "net/packet.h"
#include "net/reply.h"
#include "policy/ipaccept.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "tlmd/server.h"
#include "util/clock.h"

namespace tlmd::testing {

namespace {

// No reservation entries, no address filter, no peers and no election, no
// clean-up yet, no configured data directories.
void reset_policy() {
  datastore::reset_data_store();
  policy::reset_resv_file(policy::resv_file);
  policy::reset_ip_policy();
  redundancy::reset_peers();
  redundancy::reset_election();
  clients::zombie_state = clients::ZombieState{};
}

}  // namespace

void StateTest::SetUp() {
  server_reset();
  util::set_test_clock(kNow);
  logging::log_init();
  server.verbosity = 9;
  server.log_file = dir.file("server.log");
  ASSERT_TRUE(logging::log_open("w"));
  net::reply_state = net::ReplyState{};
  reset_policy();
  ASSERT_TRUE(clients::create_client_table());
}

void StateTest::TearDown() {
  logging::log_init();
  // Grants are freed as they are, without touching the slots they point at.
  for (long cid = 1; cid < clients::client_table.size; ++cid) {
    catalogue::Grant_t* g = clients::client_table.rec[cid].grants;
    while (g != nullptr) {
      catalogue::Grant_t* next = g->next;
      std::free(g);
      g = next;
    }
  }
  clients::destroy_client_table();
  catalogue::reset_catalogue();
  reset_policy();
  net::reply_state = net::ReplyState{};
  util::set_test_clock(0);
  server_reset();
}

std::string StateTest::logged() {
  logging::log_flush();
  return read_file(server.log_file);
}

void ReplySocketTest::SetUp() {
  StateTest::SetUp();
  ASSERT_FALSE(HasFatalFailure());
  server.my_addr = kHere;
  sockaddr_in server_addr{};
  server.server_socket = bind_loopback_udp(&server_addr);
  client_ = bind_loopback_udp(&net::endpoint.reply_addr);
  ASSERT_GE(server.server_socket, 0);
  ASSERT_GE(client_, 0);
}

void ReplySocketTest::TearDown() {
  net::close_socket(&server.server_socket);
  net::close_socket(&client_);
  net::endpoint = net::Endpoint{};
  StateTest::TearDown();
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
  for (catalogue::Pack* p = catalogue::first_pack(feature); p != nullptr; p = p->next)
    if (p->id == id) return p;
  ADD_FAILURE() << "pack " << id << " of " << feature << " not added";
  return nullptr;
}

}  // namespace tlmd::testing
