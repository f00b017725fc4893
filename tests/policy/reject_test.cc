// An %IPACCEPT pattern longer than the 511 bytes the filter holds is
// malformed as a whole: a cut that happens to read as a pattern must not be
// taken for it.
#include <gtest/gtest.h>

#include <string>

#include "policy/ipaccept.h"
#include "policy/resvfile.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/server.h"

namespace tlmd::policy {
namespace {

class LongPatternTest : public testing::StateTest {};

TEST_F(LongPatternTest, PatternPastTheLimitRefusesEverything) {
  // "127.0.0." and a list "1,1,...,1" of the given length: every cut of it
  // after a '1' is a good pattern that accepts 127.0.0.1.
  auto pattern = [](size_t length) {
    std::string p = "127.0.0.";
    for (size_t i = 0; p.size() < length; ++i) p += i % 2 == 0 ? '1' : ',';
    return p;
  };
  struct Case {
    size_t length;
    bool accepted;
  };
  const Case cases[] = {{511, true}, {513, false}, {901, false}};
  const std::string path = dir.file("resv.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(pattern(c.length).size(), c.length);
    testing::write_file(path, "%IPACCEPT " + pattern(c.length) + "\n");
    size_t before = logged().size();
    loadResvFile(path.c_str(), resv_file);
    EXPECT_EQ(resv_file.status, kResvLoaded) << "an option line does not stop the load";
    EXPECT_EQ(ip_accepted(testing::kHere), c.accepted);
    EXPECT_EQ(ip_filter.refusing, !c.accepted);
    EXPECT_EQ(logged().find(path + ", line 1: Malformed IP address", before) != std::string::npos,
              !c.accepted);
  }
}

}  // namespace
}  // namespace tlmd::policy
