// Random and mangled datagrams, seen from outside: whatever arrives, the
// server keeps running, keeps answering and keeps its log free of raw control
// bytes. The sequence is fixed by the seed, so a failure replays exactly.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using std::chrono::milliseconds;

constexpr int kDatagrams = 3000;
constexpr int kBurst = 40;  // datagrams between two waits for a reply
// Every request code the server knows, and '#'.
constexpr char kCodes[] = "<>BCDGILPQRUVYZabdhijlmprvwyz#";
// Requests that stop the server or change its level or log: a local sender
// would be served them.
constexpr char kStateChanging[] = "DZv";

struct Field {
  int off, len;
};
// The text and number fields a request may carry.
constexpr Field kFields[] = {{8, 12},  {38, 32},  {70, 20},   {90, 10},  {100, 64}, {174, 8},
                             {182, 8}, {190, 32}, {224, 126}, {350, 64}, {414, 96}};

// One datagram: pure noise of any length, or a request of the sender's
// session with some fields filled to the brim (no terminator), a few random
// bytes, and now and then a wrong identity, a cut or a tail past 512 bytes.
std::vector<unsigned char> make_datagram(std::mt19937* rng, ProtoClient* sender) {
  auto pick = [rng](int n) { return static_cast<int>((*rng)() % static_cast<unsigned>(n)); };
  auto noise = [rng](unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((*rng)());
  };
  std::vector<unsigned char> d;
  if (pick(4) == 0) {
    d.resize(pick(601));
    noise(d.data(), d.size());
    return d;
  }
  net::Packet_t p = request(sender, kCodes[pick(sizeof kCodes - 1)]);
  p.b[net::kOffVersion] = net::kVersions[pick(5)];
  if (pick(3) == 0) {
    net::hex_put(p.b + net::kOffCid, pick(300) - 20, net::kLenCid);
    net::hex_put(p.b + net::kOffPid, static_cast<long>((*rng)()), net::kLenPid);
  }
  for (const Field& f : kFields) {
    if (pick(3) != 0) continue;
    for (int i = 0; i < f.len; ++i) p.b[f.off + i] = static_cast<unsigned char>(1 + pick(255));
  }
  for (int n = pick(8); n > 0; --n)
    p.b[pick(net::kPacketSize)] = static_cast<unsigned char>((*rng)());
  d.assign(p.b, p.b + net::kPacketSize);
  int cut = pick(8);
  if (cut == 0) d.resize(pick(net::kPacketSize));
  if (cut == 1) {
    d.resize(net::kPacketSize + 1 + pick(88));
    noise(d.data() + net::kPacketSize, d.size() - net::kPacketSize);
  }
  return d;
}

// Drops stale replies and registers c afresh; its old session may have been
// ended by a mangled BYE or BURY.
char renew_session(ProtoClient* c) {
  net::Packet_t stale;
  while (receive_any(c, &stale, 0)) {
  }
  c->cid = 0;
  return client_init(c);
}

TEST(Garbage, RandomDatagramsLeaveTheServerRunningAndAnswering) {
  TestServer s;
  std::string reports = s.dir.file("sanitizer");
  ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=9", "LogFileSizeLimit=64k"},
                                {"ASAN_OPTIONS=abort_on_error=1:log_path=" + reports,
                                 "UBSAN_OPTIONS=print_stacktrace=1:log_path=" + reports}))
      << read_file(s.log);
  ProtoClient pacer, local, remote;
  local.user = "fuzz";
  remote.user = "far";
  ASSERT_TRUE(client_open(&pacer, s.port));
  ASSERT_TRUE(client_open(&local, s.port));
  ASSERT_TRUE(client_open(&remote, s.port, "127.0.0.2"));
  ASSERT_EQ(renew_session(&pacer), 'K');

  std::mt19937 rng(5051);
  for (int i = 0; i < kDatagrams; ++i) {
    if (i % kBurst == 0) {
      // A reply to the pacer means every datagram before it was handled.
      char status = simple_request(&pacer, 'Q');
      ASSERT_NE(status, 0) << "no reply after datagram " << i << "\n"
                           << read_file(s.proc.stderr_path);
      if (status != 'K') {
        ASSERT_EQ(renew_session(&pacer), 'K');
      }
      ASSERT_EQ(renew_session(&local), 'K');
      ASSERT_EQ(renew_session(&remote), 'K');
    }
    // A quarter comes from another host, which is refused the state changes.
    bool from_remote = rng() % 4 == 0;
    std::vector<unsigned char> d = make_datagram(&rng, from_remote ? &remote : &local);
    if (!from_remote && d.size() > 4 && d[4] != 0 && std::strchr(kStateChanging, d[4]) != nullptr)
      d[4] = 'Q';
    ASSERT_TRUE(send_raw(from_remote ? &remote : &local, d.data(), d.size()));
  }

  EXPECT_EQ(wait_exit(&s.proc, milliseconds(300)), -1) << read_file(s.log);
  ProtoClient fresh;
  ASSERT_TRUE(client_open(&fresh, s.port));
  EXPECT_EQ(client_init(&fresh), 'K');

  // Packet texts reach the log with their control bytes replaced; tabs
  // come only from the state dump's own layout.
  for (const std::string& path : {s.log, s.dir.file("tlmd.old")}) {
    std::string text = read_file(path);
    for (size_t at = 0; at < text.size(); ++at) {
      unsigned char ch = static_cast<unsigned char>(text[at]);
      if ((ch < 32 && ch != '\n' && ch != '\t') || ch == 127) {
        size_t start = text.rfind('\n', at);
        ADD_FAILURE() << path << ": byte " << int{ch} << " in line\n"
                      << text.substr(start == std::string::npos ? 0 : start + 1, 200);
        break;
      }
    }
  }

  // Signals are still served after all that.
  kill(s.proc.pid, SIGTERM);
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(5000)), 15);
  for (const auto& entry : std::filesystem::directory_iterator(s.dir.path)) {
    if (entry.path().filename().string().rfind("sanitizer", 0) == 0) {
      ADD_FAILURE() << read_file(entry.path().string());
    }
  }
}

}  // namespace
}  // namespace tlmd::testing
