// A UDP relay on loopback between a client and a server, with a rule that
// decides which datagrams are lost: the tool for tests of a client under
// datagram loss. The client sends to port(); the relay passes each datagram
// on (to the server, or back to the client that sent last) unless the rule
// drops it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tlmd::testing {

// Returns true to drop the datagram; up is true for client to server.
using DropRule = std::function<bool(const unsigned char* data, size_t len, bool up)>;

class Relay {
 public:
  Relay(int server_port, DropRule rule);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const;  // where the client sends
  // Replaces the rule (nullptr passes everything).
  void set_rule(DropRule rule);
  long dropped() const { return dropped_; }

 private:
  void run();

  int front_ = -1, back_ = -1;
  sockaddr_in front_addr_{}, server_{}, client_{};
  std::mutex mu_;  // guards rule_
  DropRule rule_;
  std::atomic<long> dropped_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Tokens of feature in use at the server on loopback port as it counts them
// (FEATUREINFO from a session of its own); -1 when it cannot be had.
long feature_in_use(int port, const std::string& feature);

}  // namespace tlmd::testing
