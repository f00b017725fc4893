// tlm serve: what the pollers collect from each server, the history kept of
// it, and the pure functions that turn them into the metrics text. The HTTP
// side and the threads are in serve.cc.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/tlm.h"

namespace tlmd::tool {

// One feature as the last poll saw it: its counts (FEATUREINFO), its packs
// (PACKINFO), its holders (ULIST) and its counters from STATS.
struct FeatureSnapshot {
  tlm::FeatureRecord counts;
  std::vector<tlm::FeatureRecord> packs;
  std::vector<tlm::UserRecord> users;
};

// One configured server as its last poll left it.
struct ServerSnapshot {
  std::string server;   // HOST:PORT as configured, the metrics' label
  bool up = false;      // the last poll succeeded
  long polled = 0;      // when the last successful poll ended, seconds since 1970; 0 never
  std::string address;  // the connection's server, as `tlm status` names it
  std::string name;     // the server's host name, from WHERERU at connect
  tlm::ServerStats stats;
  std::vector<FeatureSnapshot> features;  // in the server's order
};

// The Prometheus text exposition (version 0.0.4) of the servers' snapshots:
// each family once with its HELP and TYPE, then its samples server by
// server. A server that is not up has tlm_up 0 and no other sample.
std::string metrics_text(const std::vector<ServerSnapshot>& servers);

// A label value with backslash, double quote and newline escaped.
std::string label_escape(const std::string& value);

// One poll's sample of a feature: tokens in use and the denial counter.
struct Sample {
  long time = 0;  // seconds since 1970
  long in_use = 0;
  uint64_t denials = 0;
};

inline constexpr long kHistorySecs = 3600;
inline constexpr size_t kMaxChartPoints = 360;

// Per feature (by name), the samples of the last hour, oldest first.
struct History {
  std::map<std::string, std::deque<Sample>> features;
};

// Appends one sample per feature of snap taken at now, then drops every
// sample older than an hour, and the features left with none.
void history_add(History* h, const ServerSnapshot& snap, long now);
// Drops the samples older than an hour before now.
void history_trim(History* h, long now);
// The denials of the hour before now: the counter's growth from the oldest
// sample within the hour to the newest. A counter that went down (the
// server restarted) counts from zero again at that sample.
uint64_t denials_last_hour(const std::deque<Sample>& samples, long now);
// At most kMaxChartPoints (time, in use) points of the hour before now,
// spread evenly over the samples, the newest always among them.
std::vector<std::pair<long, long>> chart_points(const std::deque<Sample>& samples, long now);

}  // namespace tlmd::tool
