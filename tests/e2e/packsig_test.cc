// Signed pack files with the PackKey setting, seen from outside: a signed
// file grants; one that does not verify stops start-up and `tlmd --check`,
// and, edited under a running server, is kept out by REREAD and SIGHUP
// until it is signed again.

#include "catalogue/packsig.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"
#include "util/keyfile.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
constexpr std::chrono::milliseconds kExitWait{5000};

class SignedPacksTest : public GrantServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(catalogue::make_pack_keys(&secret_key, &public_key));
    std::string why;
    // Relative: the key is looked for in the configuration directory.
    ASSERT_TRUE(util::write_key_file(s.dir.file("pack.pub"), public_key, &why)) << why;
  }
  std::string sign(const std::string& text) {
    std::string body = catalogue::unsigned_pack_text(text, nullptr);
    return body + catalogue::pack_signature_line(body, secret_key);
  }
  // text signed, then its first from replaced by to.
  std::string signed_then_edited(const std::string& text, const std::string& from,
                                 const std::string& to) {
    std::string t = sign(text);
    t.replace(t.find(from), from.size(), to);
    return t;
  }
  long licenses(const std::string& feature) {
    Packet_t req = request(&admin, net::kFeatureInfo);
    put_feature(&req, feature);
    Packet_t reply{};
    EXPECT_TRUE(transact(&admin, req, &reply));
    EXPECT_EQ(status(reply), 'K') << feature;
    return reply_hex(reply, net::kOffLicenses, 8);
  }
  char reread(std::string* text) {
    Packet_t reply{};
    char got = simple_request(&admin, net::kReread, &reply);
    *text = reply_text(reply, net::kOffMessage, net::kLenLongText);
    return got;
  }
  util::Secret secret_key, public_key;
  ProtoClient admin, a;
};

TEST_F(SignedPacksTest, EditedFileIsKeptOutUntilSignedAgain) {
  start(sign("PACK f 1 1 2\nPACK g 1 1 1\n"), {"PackKey=pack.pub"});
  join(&admin, "root");
  join(&a, "alice");
  ASSERT_EQ(status(get(&a, "f", 0)), 'K');
  const std::string packs = s.dir.file("packs.txt");

  // One byte raised the count: refused, the packs in force stay.
  write_file(packs, signed_then_edited("PACK f 1 1 2\nPACK g 1 1 1\n", "1 1 2", "1 1 9"));
  std::string text;
  EXPECT_EQ(reread(&text), 'e');
  EXPECT_NE(text.find("nothing changed: signature check failed"), std::string::npos) << text;
  EXPECT_EQ(licenses("f"), 2);
  EXPECT_EQ(licenses("g"), 1);
  expect_log("Pack file \"" + packs + "\" refused: signature check failed");

  // The reload of SIGHUP goes the same way, and says why in the log.
  write_file(packs, sign("PACK f 1 1 2\n") + "PACK h 1 1 5\n");
  ASSERT_EQ(kill(s.proc.pid, SIGHUP), 0);
  expect_log("not reread, nothing changed: signature check failed: bytes after the signature line");
  EXPECT_EQ(licenses("g"), 1) << "the pack the edit drops is still there";
  EXPECT_EQ(status(get(&a, "f", 0)), 'K');
  EXPECT_EQ(status(get(&a, "f", 0)), 'N') << "still 2 tokens of f";

  // Signed again, the same edit is taken.
  write_file(packs, sign("PACK f 1 1 9\nPACK g 1 1 1\n"));
  EXPECT_EQ(reread(&text), 'K') << text;
  EXPECT_NE(text.find("reread: 0 added, 1 changed"), std::string::npos) << text;
  EXPECT_EQ(licenses("f"), 9);
  EXPECT_EQ(status(get(&a, "f", 0)), 'K');
}

// Each way the file can fail its check stops start-up with the reason in
// the log, and `tlmd --check` fails on it the same way.
TEST_F(SignedPacksTest, FileThatDoesNotVerifyStopsStartUpAndTheCheck) {
  struct Case {
    const char* what;
    std::string packs;
    std::string key;
    std::string why;
  } cases[] = {
      {"one byte edited", signed_then_edited("PACK f 1 1 2\n", "f 1", "e 1"), "pack.pub",
       "signature check failed: the signature does not match the file and the key"},
      {"unsigned", "PACK f 1 1 2\n", "pack.pub", "signature check failed: no signature line"},
      {"no key file", sign("PACK f 1 1 2\n"), "missing.pub",
       "PackKey: " + s.dir.file("missing.pub") + ": no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(s.dir.file("packs.txt"), c.packs);
    write_file(s.log, "");
    std::vector<std::string> ini = {"StartTime=0", "PackFile=" + s.dir.file("packs.txt"),
                                    "PackKey=" + c.key};
    start_test_server(&s, ini);
    EXPECT_EQ(wait_exit(&s.proc, kExitWait), 255);
    std::string log = read_file(s.log);
    EXPECT_NE(log.find("refused: " + c.why), std::string::npos) << log;
    EXPECT_NE(log.find("tlm pack"), std::string::npos) << "says what to do:\n" << log;
    std::vector<std::string> lines = log_messages(s.log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Pack file failure. ORVA LM Terminated.");

    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >stdout", TLMD_BINARY,
                                     "--check"};
    ServerProcess check;
    start_server_command(&check, s.dir, argv);
    EXPECT_EQ(wait_exit(&check, kExitWait), 1);
    std::string out = read_file(s.dir.file("stdout"));
    EXPECT_NE(out.find(s.dir.file("packs.txt") + ": " + c.why), std::string::npos) << out;
    EXPECT_NE(out.find("start-up would fail"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tlmd::testing
