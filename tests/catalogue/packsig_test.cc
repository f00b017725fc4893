// Signed pack files: the signature line's check, one edited byte at a time,
// and the pack-file reader with the PackKey setting at start-up, in the
// configuration check and at a reread.

#include "catalogue/packsig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/packfile.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/keyfile.h"
#include "util/server.h"

namespace tlmd::catalogue {
namespace {

// The tests edit this text by position: the first line end is at index 11, and the count of pack g
// is the last digit of "1 2 3".
const char kPacks[] = "# two packs\nPACK f 1 1 2\nPACK g 1 2 3 softlimit=2\n";

// Each object makes a fresh pair, so two of them stand for two unrelated signers. The constructor
// uses EXPECT_TRUE because googletest's ASSERT macros return from the function and cannot be used
// in a constructor.
struct KeyPair {
  util::Secret secret_key, public_key;
  KeyPair() { EXPECT_TRUE(make_pack_keys(&secret_key, &public_key)); }
};

// text signed with key, as tlm pack sign leaves it.
std::string signed_text(const std::string& text, const KeyPair& key) {
  // The signature is made over exactly the body that it is then appended to, with any older
  // signature lines already out.
  std::string body = unsigned_pack_text(text, nullptr);
  return body + pack_signature_line(body, key.secret_key);
}

TEST(PackSignature, SignedFileVerifiesAndEveryEditFails) {
  KeyPair key;
  const std::string good = signed_text(kPacks, key);
  ASSERT_EQ(verify_pack_signature(good, key.public_key).state, PackSignature::kValid);
  const size_t sig_at = good.find(kSignaturePrefix);
  // The hex digits follow the prefix directly, so edits at or after hex_at touch the signature and
  // edits before it the wording of the line.
  const size_t hex_at = sig_at + kSignaturePrefix.size();
  ASSERT_NE(sig_at, std::string::npos);
  const std::string sig_line = good.substr(sig_at);

  // Works on a copy, so each case differs from the good file by its own edit only.
  auto replaced = [&](size_t at, char c) {
    std::string t = good;
    t[at] = c;
    return t;
  };
  // kBad means that the line is well formed but does not fit the text. kMalformed is a line that
  // cannot be read as a signature, which includes upper-case hex. The signature line must also be
  // the last thing in the file and the only one of its kind: two in a row at the end count as
  // repeated, not as trailing.
  struct Case {
    const char* what;
    std::string text;
    PackSignature state;
  } cases[] = {
      {"a count in a pack line", replaced(good.find("1 2 3") + 4, '9'), PackSignature::kBad},
      {"a byte of a comment", replaced(2, 'T'), PackSignature::kBad},
      {"a line end taken out", good.substr(0, 11) + good.substr(12), PackSignature::kBad},
      {"a hex digit of the signature", replaced(hex_at + 5, good[hex_at + 5] == '0' ? '1' : '0'),
       PackSignature::kBad},
      {"a hex digit in upper case", replaced(hex_at, 'A'), PackSignature::kMalformed},
      {"the algorithm's name", replaced(sig_at + 12, 'E'), PackSignature::kMalformed},
      {"a digit short", good.substr(0, good.size() - 2) + "\n", PackSignature::kMalformed},
      {"a byte after the signature", good + "x", PackSignature::kTrailing},
      {"an empty line after the signature", good + "\n", PackSignature::kTrailing},
      {"a pack line after the signature", good + "PACK h 1 1 1\n", PackSignature::kTrailing},
      {"the signature line removed", good.substr(0, sig_at), PackSignature::kMissing},
      {"a second signature line", sig_line + good, PackSignature::kRepeated},
      {"the signature line twice at the end", good + sig_line, PackSignature::kRepeated},
  };
  for (const Case& c : cases) {
    SignatureCheck got = verify_pack_signature(c.text, key.public_key);
    EXPECT_EQ(got.state, c.state) << c.what << ": " << got.text;
    // Each outcome carries a text to report, whatever the state.
    EXPECT_FALSE(got.text.empty()) << c.what;
  }

  KeyPair other;
  // A wrong key gives the same state as an edited file, and the text therefore names both the file
  // and the key.
  SignatureCheck wrong = verify_pack_signature(good, other.public_key);
  EXPECT_EQ(wrong.state, PackSignature::kBad);
  EXPECT_EQ(wrong.text, "the signature does not match the file and the key");
  // No line end after the signature line is the same file.
  EXPECT_EQ(verify_pack_signature(good.substr(0, good.size() - 1), key.public_key).state,
            PackSignature::kValid);
}

// Signing again takes out every old signature line, wherever an edit left
// it, and ends a last line that has no line end before the new one.
TEST(PackSignature, ResigningReplacesOldSignatureLines) {
  KeyPair key;
  std::string once = signed_text(kPacks, key);
  // The added line follows the old signature and has no line end.
  std::string edited = once + "PACK h 1 1 1";
  int removed = -1;
  std::string body = unsigned_pack_text(edited, &removed);
  EXPECT_EQ(removed, 1);
  // The signature line is gone from the middle and the last line is ended. Without that line end,
  // the new signature would run on from "PACK h 1 1 1".
  EXPECT_EQ(body, std::string(kPacks) + "PACK h 1 1 1\n");
  std::string twice = body + pack_signature_line(body, key.secret_key);
  EXPECT_EQ(verify_pack_signature(twice, key.public_key).state, PackSignature::kValid);
  // An empty file can be signed too, and taking its signature line out leaves nothing.
  EXPECT_EQ(unsigned_pack_text(signed_text("", key), &removed), "");
  EXPECT_EQ(removed, 1);
  // The result is an empty string and not a line that would fail later on.
  EXPECT_EQ(pack_signature_line(body, key.public_key), "") << "a public key does not sign";
}

class SignedPackFileTest : public testing::StateTest {
 protected:
  // Leaves a valid public key on disk and PackKey pointing at it, so signature checking is on
  // unless a test changes the setting.
  void SetUp() override {
    StateTest::SetUp();
    server.verbosity = 1;
    server.hostname = "thishost";
    server.pack_file = dir.file("packs.txt");
    server.pack_key_file = dir.file("pack.pub");
    std::string why;
    ASSERT_TRUE(util::write_key_file(server.pack_key_file, key.public_key, &why)) << why;
  }
  void write_packs(const std::string& text) { testing::write_file(server.pack_file, text); }
  // As a member it is built before SetUp runs, which writes its public half to the key file. Each
  // test has a fixture object, and so a pair, of its own.
  KeyPair key;
};

TEST_F(SignedPackFileTest, ReadingTakesOnlyAFileThatVerifies) {
  const std::string good = signed_text(kPacks, key);
  std::string edited = good;
  // Turns the count of pack g from 3 into 9 and leaves the signature line as it was.
  edited[edited.find("1 2 3") + 4] = '9';
  KeyPair other;
  // Each case goes through both read_pack_file and check_pack_file, which must agree on whether
  // the file is taken.
  struct Case {
    const char* what;
    std::string text;
    std::string key_file;  // "" = the right one
    std::string why;       // "" = it loads
  } cases[] = {
      {"signed", good, "", ""},
      {"one byte edited", edited, "", "signature check failed: the signature does not match"},
      {"unsigned", kPacks, "", "signature check failed: no signature line"},
      {"no key file", good, dir.file("missing.pub"), "PackKey: " + dir.file("missing.pub")},
      {"a secret key named as the public one", good, dir.file("secret.key"),
       "not a key of 32 bytes"},
  };
  std::string why;
  // Must be on disk before the loop, so that its case fails on what the file holds and not on its
  // absence. missing.pub is never written.
  ASSERT_TRUE(util::write_key_file(dir.file("secret.key"), key.secret_key, &why)) << why;
  for (const Case& c : cases) {
    // Without this, the packs loaded by the first case would still be listed, and the check that a
    // refused file leaves no features would fail.
    reset_catalogue();
    // The log grows over all cases. The mark limits the search to what this case wrote.
    size_t mark = logged().size();
    write_packs(c.text);
    server.pack_key_file = c.key_file.empty() ? dir.file("pack.pub") : c.key_file;
    // A value that no reader gives, so the empty string expected after a good load shows that the
    // call wrote to it.
    std::string said = "unset";
    bool loaded = read_pack_file(server.pack_file.c_str(), &said);
    PackFileCheck check = check_pack_file(server.pack_file.c_str());
    if (c.why.empty()) {
      EXPECT_TRUE(loaded) << c.what;
      EXPECT_NE(first_pack("g"), nullptr) << c.what;
      EXPECT_TRUE(check.opened) << c.what;
      EXPECT_TRUE(check.problems.empty()) << c.what;
      EXPECT_EQ(check.packs, 2) << c.what;
      EXPECT_EQ(said, "") << c.what;
      continue;
    }
    EXPECT_FALSE(loaded) << c.what;
    EXPECT_NE(said.find(c.why), std::string::npos) << c.what << ": " << said;
    EXPECT_EQ(state.features, nullptr) << c.what << ": nothing of a refused file is taken";
    std::string log = logged().substr(mark);
    EXPECT_NE(log.find("Pack file \"" + server.pack_file + "\" refused: "), std::string::npos)
        << c.what << ": " << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << c.what << ": " << log;
    EXPECT_FALSE(check.opened) << c.what << ": the check fails as start-up does";
    ASSERT_EQ(check.problems.size(), 1u) << c.what;
    EXPECT_EQ(check.problems[0].line, 0) << c.what;
    EXPECT_NE(check.problems[0].text.find(c.why), std::string::npos)
        << c.what << ": " << check.problems[0].text;
  }

  // Without PackKey a signed file loads, its signature line a comment.
  reset_catalogue();
  // With the setting empty, even the edited file loads, and the 9 checked below shows that it was
  // this text that was read.
  server.pack_key_file.clear();
  write_packs(edited);
  EXPECT_TRUE(read_pack_file(server.pack_file.c_str()));
  EXPECT_EQ(first_pack("g")->licenses, 9);
}

TEST_F(SignedPackFileTest, RereadOfAFileThatDoesNotVerifyChangesNothing) {
  write_packs(signed_text(kPacks, key));
  ASSERT_TRUE(read_pack_file(server.pack_file.c_str()));
  // Signed properly first and then changed from 5 to 7, so the signature is the only reason to
  // refuse the file.
  std::string edited = signed_text("PACK f 1 1 5\n", key);
  edited[edited.find("1 1 5") + 4] = '7';
  write_packs(edited);
  size_t mark = logged().size();
  RereadResult result = reread_pack_file(server.pack_file.c_str());
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.text.find("not reread, nothing changed: signature check failed"),
            std::string::npos)
      << result.text;
  EXPECT_NE(logged().substr(mark).find("refused: signature check failed"), std::string::npos)
      << logged();
  // Still 2 from the first file, neither the signed 5 nor the edited 7. Pack g is absent from the
  // new file, so its retired flag shows whether the reread acted on that.
  EXPECT_EQ(first_pack("f")->licenses, 2);
  EXPECT_FALSE(first_pack("g")->retired);

  // The same pack line without the edit goes through, so the refusal above came from the signature
  // alone.
  write_packs(signed_text("PACK f 1 1 5\n", key));
  result = reread_pack_file(server.pack_file.c_str());
  EXPECT_TRUE(result.ok) << result.text;
  EXPECT_EQ(first_pack("f")->licenses, 5);
}

// The file is held whole while it is checked: one past the limit is refused
// before it is read, signed or not.
TEST_F(SignedPackFileTest, FileLargerThanTheLimitIsRefusedUnread) {
  // The pass with the key has to come first, because the setting is cleared for the second one and
  // not put back.
  for (bool with_key : {true, false}) {
    if (!with_key) server.pack_key_file.clear();
    write_packs(signed_text(kPacks, key));
    // truncate extends the signed file with zero bytes to 67108865, one more than the limit,
    // without the test writing that much.
    ASSERT_EQ(truncate(server.pack_file.c_str(), 64 * 1024 * 1024 + 1), 0);
    std::string said;
    EXPECT_FALSE(read_pack_file(server.pack_file.c_str(), &said)) << with_key;
    // The message speaks of the size and not of the signature, although the added bytes would
    // spoil that as well: the size is looked at first.
    EXPECT_EQ(said, "error reading it: larger than 67108864 bytes") << with_key;
    EXPECT_EQ(state.features, nullptr);
  }
}

}  // namespace
}  // namespace tlmd::catalogue
