// A reread of the pack file under tokens held, shared out by reservations:
// after every change the token bookkeeping and the catalogue's indexes still
// agree with the slots.

#include <gtest/gtest.h>

#include <string>

#include "alloc/alloc.h"
#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "catalogue/packfile.h"
#include "clients/clients.h"
#include "policy/resvfile.h"
#include "support/state.h"
#include "util/server.h"

namespace tlmd::alloc {
namespace {

using testing::kHere;
using testing::kNow;

// Drives reread_packs through a series of pack files while two clients hold tokens, and checks the
// books after each one. Reservations, packs and grants are set up once; every step then starts
// from the state the step before left, so the order of the steps matters. At the end one client is
// buried, which lets the retired pack it was keeping be swept.
class RereadBookkeepingTest : public testing::StateTest {
 protected:
  long join(const char* user, int32_t handle) {
    long cid = 0;
    EXPECT_EQ(clients::DO_INIT(kNow, 42, kHere, handle, 0, user, "host", "disp", &cid), 'K');
    return cid;
  }
  // Rereads text as the pack file; what the reread said.
  catalogue::RereadResult reread(const std::string& text) {
    testing::write_file(server.pack_file, text);
    return reread_packs(kNow);
  }
  // Both checks return a text of the faults found, empty when there are none; step names the
  // change that caused them.
  void expect_sound(const char* step) {
    EXPECT_EQ(bookkeeping_faults(), "") << step;
    EXPECT_EQ(catalogue::index_faults(), "") << step;
  }
  // An id is unique only within its feature (f and g both have a pack 1), and nullptr also tells
  // that a pack has been swept.
  catalogue::Pack* pack(const char* feature, uint32_t id) {
    for (catalogue::Pack* p = catalogue::first_pack(feature); p != nullptr; p = p->next)
      if (p->id == id) return p;
    return nullptr;
  }
};

TEST_F(RereadBookkeepingTest, EveryChangeKeepsTheCountsWhole) {
  server.hostname = "localhost";
  server.pack_file = dir.file("packs.txt");
  testing::write_file(dir.file("resv.txt"), "f:A:alice:3\nf:all::2\ng:B:bob:1\n");
  policy::loadResvFile(dir.file("resv.txt").c_str(), policy::resv_file);
  testing::write_file(server.pack_file, "PACK f 1 1 4\nPACK f 2 2 2\nPACK g 1 1 2\n");
  ASSERT_TRUE(catalogue::read_pack_file(server.pack_file.c_str()));
  // The reservations were loaded before any pack existed, so they are shared out now: f's 3 + 2
  // tokens take all 4 of pack 1 and 1 of pack 2.
  dole_out();
  long alice = join("alice", 1);
  long bob = join("bob", 2);
  // Alice's three tokens and bob's one fill pack 1 of f, so lowering it later must cut below what
  // is in use.
  for (int i = 0; i < 3; ++i) testing::give_test_token(alice, pack("f", 1), kNow);
  testing::give_test_token(bob, pack("f", 1), kNow);
  testing::give_test_token(bob, pack("g", 1), kNow);
  expect_sound("before");

  struct Step {
    const char* name;
    const char* packs;
    bool ok;
  };
  // The first file is refused for its second line, which lacks the license count. Later, f 1 drops
  // to 1 license with 4 tokens out, is left out, then returns with 3; g 1 stays out.
  const Step steps[] = {
      {"a bad line", "PACK f 1 1 9\nPACK g 1 1\n", false},
      {"raise and add", "PACK f 1 1 6\nPACK f 2 2 2\nPACK g 1 1 2\nPACK h 1 1 5\n", true},
      {"lower below use", "PACK f 1 1 1\nPACK f 2 2 2\nPACK g 1 1 2\nPACK h 1 1 5\n", true},
      {"retire the packs in use", "PACK f 2 2 2\nPACK h 1 1 5\n", true},
      {"list one again", "PACK f 1 1 3\nPACK f 2 2 2\nPACK h 1 1 5\n", true},
  };
  for (const Step& k : steps) {
    catalogue::RereadResult r = reread(k.packs);
    EXPECT_EQ(r.ok, k.ok) << k.name << ": " << r.text;
    expect_sound(k.name);
  }
  EXPECT_EQ(pack("f", 1)->licenses, 3);
  ASSERT_NE(pack("g", 1), nullptr) << "bob holds a token of it";
  EXPECT_TRUE(pack("g", 1)->retired);
  // A retired pack offers no licenses but stays in the catalogue while bob's grant still points to
  // it.
  EXPECT_EQ(pack("g", 1)->licenses, 0);

  // The last tokens come back: the retired pack leaves, the books stay whole.
  clients::bury_client(bob, kNow);
  // Only g 1 goes: f 1 was listed again, so it is no longer retired.
  EXPECT_EQ(catalogue::sweep_retired_packs(), 1);
  EXPECT_EQ(pack("g", 1), nullptr);
  EXPECT_EQ(catalogue::state.retired_packs, 0);
  expect_sound("after the last return");
}

}  // namespace
}  // namespace tlmd::alloc
