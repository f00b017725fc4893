// A Port setting outside 1..65535, or not a plain number, is reported as an
// error event and leaves the port as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/e2e.h"
#include "tlmd/tlmd.h"
#include "util/server.h"

namespace tlmd {
namespace {

class PortSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_reset();
    service_reset();
    setenv("TLMD_CONFIG_DIR", dir.path.c_str(), 1);
    setenv("TLMD_EVENT_LOG", dir.file("events").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TLMD_CONFIG_DIR");
    unsetenv("TLMD_EVENT_LOG");
    server_reset();
    service_reset();
  }
  testing::TempDir dir;
};

TEST_F(PortSettingTest, OutOfRangeOrNotANumberIsReportedAndIgnored) {
  struct Case {
    const char* value;
    int port;  // the setting afterwards; 0 is none
  };
  const Case cases[] = {{"1", 1},     {"65535", 65535}, {"0", 0},   {"65536", 0},
                        {"99999", 0}, {"-7400", 0},     {"74x", 0}, {"+7400", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    server_reset();
    service_reset();
    std::remove(dir.file("events").c_str());
    testing::write_ini(dir, {std::string("Port=") + c.value});
    get_options();
    EXPECT_EQ(server.port_setting, c.port);
    std::string events = testing::read_file(dir.file("events"));
    if (c.port == 0) {
      EXPECT_NE(events.find(std::string("bad port number: ") + c.value + "\n"), std::string::npos)
          << events;
      EXPECT_GT(last_error(), 0) << "the error stops the service";
    } else {
      EXPECT_EQ(events, "");
      EXPECT_EQ(last_error(), 0);
    }
  }
}

}  // namespace
}  // namespace tlmd
