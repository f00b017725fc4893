#include "policy/resvfile.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <cstdio>
#include <string>

#include "log/log.h"
#include "support/e2e.h"
#include "tlmd/server.h"

namespace tlmd::policy {
namespace {

constexpr time_t kNow = 1700000000;

class ResvReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_reset();
    logging::log_init();
    resv_file = ResvFile_t{};
    path = dir.file("resv.txt");
    testing::write_file(path, "# nothing\n");
    set_mtime(1000);
    server.resource_file = path;
    loadResvFile(path.c_str(), resv_file);
    ASSERT_EQ(resv_file.status, kResvLoaded);
    ASSERT_EQ(resv_file.mtime, 1000);
  }
  void TearDown() override {
    resv_file = ResvFile_t{};
    server_reset();
  }
  void set_mtime(time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
  }

  testing::TempDir dir;
  std::string path;
};

// The limited check looks at the file at most once every 10 seconds and
// reloads it only when its modification time has changed.
TEST_F(ResvReloadTest, LimitedCheckLooksEveryTenSecondsAndFollowsTheModificationTime) {
  checkResvFile(kNow, true);
  EXPECT_EQ(resv_file.last_resv_check, kNow);
  set_mtime(2000);
  checkResvFile(kNow + 10, true);
  EXPECT_EQ(resv_file.mtime, 1000) << "looked again within 10 seconds";
  EXPECT_EQ(resv_file.last_resv_check, kNow);
  checkResvFile(kNow + 11, true);
  EXPECT_EQ(resv_file.mtime, 2000);
  EXPECT_EQ(resv_file.last_resv_check, kNow + 11);

  // A file that cannot be examined still counts as a check.
  std::remove(path.c_str());
  checkResvFile(kNow + 30, true);
  EXPECT_EQ(resv_file.last_resv_check, kNow + 30);
  EXPECT_EQ(resv_file.status, kResvLoaded) << "a vanished file is not reloaded";
}

TEST_F(ResvReloadTest, UnlimitedCheckLeavesTheTimerAlone) {
  set_mtime(3000);
  checkResvFile(kNow, false);
  EXPECT_EQ(resv_file.mtime, 3000);
  EXPECT_EQ(resv_file.last_resv_check, 0);
}

}  // namespace
}  // namespace tlmd::policy
