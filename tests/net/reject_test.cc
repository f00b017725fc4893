// System calls of the endpoint that fail on a bad descriptor: the wait and
// the single receive return -1 at once and say why in the sockets-layer
// trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "net/endpoint.h"
#include "net/packet.h"
#include "support/e2e.h"

namespace tlmd::net {
namespace {

class BadDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TLMDEBUG", ("1," + trace_path).c_str(), 1);
    logging::log_init();
  }
  void TearDown() override {
    logging::log_init();
    unsetenv("TLMDEBUG");
  }
  std::string trace() {
    logging::log_init();  // closes the trace file
    return testing::read_file(trace_path);
  }
  testing::TempDir dir;
  std::string trace_path = dir.file("trace");
};

TEST_F(BadDescriptorTest, WaitOnAClosedDescriptorFailsAtOnce) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(wait_readable(fd, 5), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_NE(trace().find("poll failed: Bad file descriptor"), std::string::npos) << trace();
}

TEST_F(BadDescriptorTest, ReceiveFromWhatIsNotASocketFails) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Packet_t pkt{};
  sockaddr_in source{};
  source.sin_port = 1;
  EXPECT_EQ(receive_packet(fd, &pkt, &source), -1);
  EXPECT_EQ(source.sin_port, 0) << "no sender is named";
  close(fd);
  EXPECT_NE(trace().find("recvfrom failed: Socket operation on non-socket"), std::string::npos)
      << trace();
}

}  // namespace
}  // namespace tlmd::net
