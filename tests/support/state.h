// A fixture for unit tests of the server's in-process state: built-in
// settings, the clock pinned at kNow, the log in a temporary file at
// verbosity 9, the layers connected as start-up connects them, an empty
// client table and catalogue, and no reservation entries. TearDown frees
// every grant, client record, pack and waiter left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "catalogue/catalogue.h"
#include "net/addr.h"
#include "net/packet.h"
#include "net/request.h"
#include "support/e2e.h"

namespace tlmd::testing {

inline constexpr time_t kNow = 1700000000;
// 127.0.0.1: the address of every client the tests register.
inline const net::Addr_t kHere = net::addr_from(0x7F000001);

// Adds pack id of feature with licenses tokens (number = id, no servers);
// the pack, or nullptr (with a test failure) when it was not added.
catalogue::Pack* add_test_pack(const char* feature, uint32_t id, int32_t licenses,
                               const char* alias = nullptr);

// The unit tests' way to put token figures and slots in states that the
// ledger would never make (random counts, a grant lost on purpose) and to
// drive the ledger-only slot functions directly.
struct FixtureWrite {
  static const catalogue::LedgerKey& key() {
    static const catalogue::LedgerKey k;
    return k;
  }
  static void set(catalogue::Tally& t, int32_t value) { t.set(key(), value); }
  // A change of a slot's tokens as the ledger makes it: the linked entry is
  // charged too.
  static void slot_use(catalogue::Pack* pack, long slot, int32_t delta);
};

// Gives client cid one token of pack, as a grant does (slot search, slot
// counts and the grants list); fails the test when there is no room.
void give_test_token(long cid, catalogue::Pack* pack, time_t now);

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The log written so far.
  std::string logged();

  TempDir dir;
};

// StateTest with a loopback socket pair: the server's socket, and a client
// socket that every reply is sent to (to_ says so).
class ReplySocketTest : public StateTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Waits up to two seconds for the next reply; false when none came.
  bool receive(net::Packet_t* reply);
  // A request of code from client cid as the dispatcher would hand it on:
  // the record's session and names (kHere and no names for a CID outside
  // the table), the clock's now, answered to the client socket, remembered
  // as cid's reply when cid has a record.
  net::Request request(long cid, char code, unsigned char seq = 1);

  int client_ = -1;
  net::ReplyTo to_;
};

}  // namespace tlmd::testing
