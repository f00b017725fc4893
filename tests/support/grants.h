// A fixture for end-to-end tests of token requests: a real server with a
// pack file made by the test, clients on loopback that register and ask for
// and give back tokens, and waits on the log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/proto.h"

namespace tlmd::testing {

using net::Packet_t;
inline constexpr std::chrono::milliseconds kLogWait{2000};

// Flags words of GETLICENSE.
inline constexpr uint32_t kCount = 0x08, kShared = 0x20, kByUser = 0x100;
inline constexpr uint32_t kPosition = 0x43, kQueue = 0x51, kWithdraw = 0x55;
inline constexpr int kOffFlags = 190, kOffTokens = 198, kOffServers = 198, kOffOver = 206;

struct Criterion {
  unsigned char type;
  unsigned char op;
  std::string value;
};

class GrantServerTest : public ::testing::Test {
 protected:
  // Starts a server granting packs (pack-file text) at verbosity 9 with no
  // initialization period, plus the given INI lines.
  void start(const std::string& packs, std::vector<std::string> ini = {}) {
    write_file(s.dir.file("packs.txt"), packs);
    ini.insert(ini.begin(), {"StartTime=0", "Verbosity=9", "PackFile=" + s.dir.file("packs.txt")});
    ASSERT_TRUE(start_test_server(&s, ini)) << read_file(s.proc.stderr_path);
  }
  // Opens and registers a client from bind_ip; each has a handle of its own.
  void join(ProtoClient* c, const std::string& user = "tester", const char* bind_ip = "127.0.0.1") {
    ASSERT_TRUE(client_open(c, s.port, bind_ip));
    c->user = user;
    c->handle = static_cast<uint16_t>(++handles_);
    ASSERT_EQ(client_init(c), 'K');
  }
  // GETLICENSE; the token count goes at 198 when flags has kCount.
  Packet_t get(ProtoClient* c, const std::string& feature, uint32_t flags, int32_t tokens = 0,
               const std::vector<Criterion>& criteria = {}) {
    Packet_t req = request(c, net::kGetLicense);
    put_feature(&req, feature);
    net::le_put(req.b + kOffFlags, flags, 4);
    net::le_put(req.b + kOffTokens, static_cast<uint32_t>(tokens), 4);
    int off = net::kOffCriteria;
    for (const Criterion& k : criteria) {
      req.b[off] = k.type;
      req.b[off + 1] = k.op;
      put_text(&req, off + 2, k.value, 14);
      off += net::kLenCriterion;
    }
    Packet_t reply{};
    EXPECT_TRUE(transact(c, req, &reply));
    return reply;
  }
  char give_back(ProtoClient* c, const std::string& feature) {
    Packet_t req = request(c, net::kReturn);
    put_feature(&req, feature);
    Packet_t reply{};
    EXPECT_TRUE(transact(c, req, &reply));
    return static_cast<char>(reply.b[net::kOffCode]);
  }
  void expect_log(const std::string& text) {
    EXPECT_TRUE(wait_for_text(s.log, text, kLogWait)) << "no \"" << text << "\" in\n"
                                                      << read_file(s.log);
  }
  int count_log(const std::string& text) {
    int n = 0;
    for (const std::string& l : read_lines(s.log)) n += l.find(text) != std::string::npos;
    return n;
  }

  TestServer s;
  int handles_ = 0;
};

inline char status(const Packet_t& p) { return static_cast<char>(p.b[net::kOffCode]); }
inline long value_at_190(const Packet_t& p) { return reply_hex(p, kOffFlags, 8); }

}  // namespace tlmd::testing
