// Reading the pack file again while tokens are held: through the REREAD
// request and the SIGHUP reload, seen in the grants, the information
// replies and the log. (The debug build also checks the bookkeeping after
// every datagram and stops the server at the first fault.)

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;

class RereadTest : public GrantServerTest {
 protected:
  // Writes the pack file and asks the server to read it again; the reply's
  // status and text.
  char reread(const std::string& packs, std::string* text) {
    write_file(s.dir.file("packs.txt"), packs);
    Packet_t reply{};
    char got = simple_request(&admin, net::kReread, &reply);
    *text = reply_text(reply, net::kOffMessage, net::kLenLongText);
    return got;
  }
  Packet_t info(char code, const std::string& feature) {
    Packet_t req = request(&admin, code);
    put_feature(&req, feature);
    Packet_t reply{};
    EXPECT_TRUE(transact(&admin, req, &reply));
    return reply;
  }
  long licenses(const std::string& feature) {
    return reply_hex(info(net::kPackInfo, feature), net::kOffLicenses, 8);
  }
  long in_use(const std::string& feature) {
    Packet_t r = info(net::kFeatureInfo, feature);
    return reply_hex(r, net::kOffInUseResv, 8) + reply_hex(r, net::kOffInUseFree, 8);
  }
  ProtoClient admin, a, b;
};

TEST_F(RereadTest, AddsRaisesLowersAndRetiresPacksWhileTokensAreHeld) {
  start("PACK f 1 1 2\nPACK g 1 1 1\n");
  join(&admin, "root");
  join(&a, "alice");
  join(&b, "bob");
  ASSERT_EQ(status(get(&a, "f", 0)), 'K');
  ASSERT_EQ(status(get(&a, "f", 0)), 'K');
  ASSERT_EQ(status(get(&a, "g", 0)), 'K');
  std::string text;

  // A bad line anywhere changes nothing, and says where it is.
  EXPECT_EQ(reread("PACK f 1 1 5\nPACK h 1 1 zz\n", &text), 'e');
  EXPECT_NE(text.find("nothing changed"), std::string::npos) << text;
  EXPECT_NE(text.find("line 2"), std::string::npos) << text;
  EXPECT_EQ(licenses("f"), 2);
  EXPECT_EQ(status(info(net::kPackInfo, "g")), 'K');
  EXPECT_EQ(status(info(net::kPackInfo, "h")), 'n');
  expect_log(s.dir.file("packs.txt") + ", line 2: count must be");

  // A new pack is granted at once; a raised count grants the new tokens.
  EXPECT_EQ(reread("PACK f 1 1 3\nPACK g 1 1 1\nPACK h 1 1 1\n", &text), 'K');
  EXPECT_NE(text.find("reread: 1 added, 1 changed, 0 removed, 1 unchanged"), std::string::npos)
      << text;
  EXPECT_EQ(status(get(&b, "h", 0)), 'K');
  EXPECT_EQ(status(get(&b, "f", 0)), 'K');
  EXPECT_EQ(status(get(&b, "f", 0)), 'N');

  // Lowered below use: the holders keep their tokens, and nothing new is
  // granted until use falls below the new count.
  EXPECT_EQ(reread("PACK f 1 1 1\nPACK g 1 1 1\nPACK h 1 1 1\n", &text), 'K');
  EXPECT_EQ(licenses("f"), 1);
  EXPECT_EQ(in_use("f"), 3);
  EXPECT_EQ(reply_hex(info(net::kFeatureInfo, "f"), net::kOffAvailable, 8), 0);
  ASSERT_EQ(give_back(&a, "f"), 'K');
  ASSERT_EQ(give_back(&a, "f"), 'K');
  EXPECT_EQ(in_use("f"), 1);
  EXPECT_EQ(status(get(&a, "f", 0)), 'N');
  ASSERT_EQ(give_back(&b, "f"), 'K');
  EXPECT_EQ(status(get(&a, "f", 0)), 'K');

  // Gone from the file with a token in use: it grants nothing new and
  // leaves when its last token comes back.
  EXPECT_EQ(reread("PACK f 1 1 1\nPACK h 1 1 1\n", &text), 'K');
  EXPECT_NE(text.find("0 added, 0 changed, 1 removed, 2 unchanged"), std::string::npos) << text;
  EXPECT_EQ(licenses("g"), 0);
  EXPECT_EQ(in_use("g"), 1);
  EXPECT_EQ(status(get(&b, "g", 0)), 'N');
  ASSERT_EQ(give_back(&a, "g"), 'K');
  EXPECT_EQ(status(info(net::kPackInfo, "g")), 'n');
  expect_log("Pack removed from the catalogue");
  // A pack gone with no token in use leaves at once; listed again, it is
  // back.
  EXPECT_EQ(reread("PACK f 1 1 1\n", &text), 'K');
  EXPECT_EQ(status(info(net::kPackInfo, "h")), 'K') << "bob still holds h";
  EXPECT_EQ(reread("PACK f 1 1 1\nPACK h 1 1 2\nPACK g 1 1 1\n", &text), 'K');
  EXPECT_NE(text.find("1 added, 1 changed, 0 removed, 1 unchanged"), std::string::npos) << text;
  EXPECT_EQ(licenses("h"), 2);
  EXPECT_EQ(status(get(&a, "g", 0)), 'K');
}

TEST_F(RereadTest, AFileThatCannotBeReadChangesNothing) {
  start("PACK f 1 1 2\n");
  join(&admin, "root");
  ASSERT_EQ(unlink(s.dir.file("packs.txt").c_str()), 0);
  Packet_t reply{};
  EXPECT_EQ(simple_request(&admin, net::kReread, &reply), 'e');
  EXPECT_NE(reply_text(reply, net::kOffMessage, net::kLenLongText).find("can't open it"),
            std::string::npos);
  EXPECT_EQ(licenses("f"), 2);
  EXPECT_EQ(status(get(&admin, "f", 0)), 'K');
}

// SIGHUP: the log file opened afresh after a rotation, the reservation
// file and the pack file read again, one line saying so, and the server
// still answering.
TEST_F(RereadTest, SighupReopensTheLogAndRereadsBothFiles) {
  write_file(s.dir.file("resv.txt"), "f:team:alice:1\n");
  start("PACK f 1 1 2\n", {"ResourceFile=" + s.dir.file("resv.txt")});
  join(&admin, "root");
  ASSERT_EQ(reply_hex(info(net::kFeatureInfo, "f"), net::kOffTotalResv, 8), 1);

  std::string rotated = s.log + ".1";
  ASSERT_EQ(rename(s.log.c_str(), rotated.c_str()), 0);
  write_file(s.dir.file("packs.txt"), "PACK f 1 1 2\nPACK g 1 1 4\n");
  write_file(s.dir.file("resv.txt"), "f:team:alice:2\n");
  ASSERT_EQ(kill(s.proc.pid, SIGHUP), 0);
  const std::string line =
      "Reload asked for (signal 1): log file reopened, reservation file reread; Pack file \"" +
      s.dir.file("packs.txt") + "\" reread: 1 added, 0 changed, 0 removed, 1 unchanged.";
  EXPECT_TRUE(wait_for_text(s.log, line, kLogWait)) << read_file(s.log);
  EXPECT_EQ(read_file(rotated).find("Reload asked for"), std::string::npos);
  EXPECT_EQ(licenses("g"), 4);
  EXPECT_EQ(reply_hex(info(net::kFeatureInfo, "f"), net::kOffTotalResv, 8), 2);
  EXPECT_EQ(wait_exit(&s.proc, std::chrono::milliseconds(0)), -1) << "still running";
}

}  // namespace
}  // namespace tlmd::testing
