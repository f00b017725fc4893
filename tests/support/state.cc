#include "support/state.h"

#include <cstdlib>

#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/packet.h"
#include "policy/resvfile.h"
#include "tlmd/server.h"
#include "util/clock.h"

namespace tlmd::testing {

void StateTest::SetUp() {
  server_reset();
  util::set_test_clock(kNow);
  logging::log_init();
  server.verbosity = 9;
  server.log_file = dir.file("server.log");
  ASSERT_TRUE(logging::log_open("w"));
  net::reply_state = net::ReplyState{};
  policy::resv_file.chain = nullptr;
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
  policy::resv_file.chain = nullptr;
  net::reply_state = net::ReplyState{};
  util::set_test_clock(0);
  server_reset();
}

std::string StateTest::logged() {
  logging::log_flush();
  return read_file(server.log_file);
}

}  // namespace tlmd::testing
