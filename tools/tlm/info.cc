// The information subcommands: status (features and packs), users (holders
// of a feature's tokens) and where (the server's view of itself).

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "tool.h"

namespace tlmd::tool {

namespace {

using nlohmann::json;

// A count in JSON: null stands for unlimited, so that a script never takes
// the marker value for a real count.
json count_json(long n) { return n >= net::kUnlimited ? json(nullptr) : json(n); }

std::string pack_text(int number, int subnumber) {
  std::string s = std::to_string(number);
  if (subnumber != 0) s += "." + std::to_string(subnumber);
  return s;
}

json counts_json(const tlm::FeatureRecord& r) {
  return json{{"licenses", count_json(r.licenses)},
              {"reserved", r.reserved_total},
              {"in_use_reserved", r.in_use_reserved},
              {"in_use_free", r.in_use_free},
              {"in_use", r.in_use_reserved + r.in_use_free},
              {"softlimit", r.softlimit},
              {"reserved_for_me", r.reserved_for_me},
              {"available_to_me", count_json(r.available_to_me)}};
}

// The table's count columns for a feature or a pack.
std::vector<std::string> count_cells(const tlm::FeatureRecord& r) {
  return {count_text(r.licenses), std::to_string(r.reserved_total),
          std::to_string(r.in_use_reserved + r.in_use_free),
          r.softlimit > 0 ? std::to_string(r.softlimit) : "-"};
}

struct FeatureWithPacks {
  tlm::FeatureRecord feature;
  std::vector<tlm::FeatureRecord> packs;
};

void print_status(const std::vector<FeatureWithPacks>& all, bool as_json) {
  if (as_json) {
    json out = json::array();
    for (const FeatureWithPacks& f : all) {
      json j = {{"feature", f.feature.feature},
                {"alias", f.feature.alias},
                {"vendordata", f.feature.vendordata}};
      j.update(counts_json(f.feature));
      j["packs"] = json::array();
      for (const tlm::FeatureRecord& p : f.packs) {
        json pj = {{"number", p.pack_number}, {"subnumber", p.pack_subnumber}};
        pj.update(counts_json(p));
        j["packs"].push_back(pj);
      }
      out.push_back(j);
    }
    std::cout << out.dump(2) << "\n";
    return;
  }
  // A feature's line carries its totals; its packs follow, one a line, with
  // the feature column left empty so that the totals stand out.
  Table t{{"FEATURE", "PACK", "LICENSES", "RESERVED", "IN USE", "SOFT LIMIT"},
          {false, false, true, true, true, true},
          {}};
  for (const FeatureWithPacks& f : all) {
    std::vector<std::string> row = {f.feature.feature, ""};
    for (std::string& c : count_cells(f.feature)) row.push_back(c);
    t.rows.push_back(row);
    for (const tlm::FeatureRecord& p : f.packs) {
      row = {"", pack_text(p.pack_number, p.pack_subnumber)};
      for (std::string& c : count_cells(p)) row.push_back(c);
      t.rows.push_back(row);
    }
  }
  std::cout << render(t);
}

const char* state_text(char state) {
  switch (state) {
    case net::kHolderHeld:
      return "held";
    case net::kHolderConnected:
      return "active";
    case net::kHolderNoMaster:
      return "no-master";  // its pack has no master now
    default:
      return "unknown";
  }
}

void print_users(const std::vector<tlm::UserRecord>& users, bool as_json) {
  if (as_json) {
    json out = json::array();
    for (const tlm::UserRecord& u : users)
      out.push_back({{"user", u.user},
                     {"host", u.host},
                     {"display", u.display},
                     {"group", u.group},
                     {"cid", u.cid},
                     {"handle", u.handle},
                     {"pid", u.pid},
                     {"tokens", u.tokens},
                     {"lid", u.lid},
                     {"pack_number", u.pack_number},
                     {"pack_subnumber", u.pack_subnumber},
                     {"share_count", u.share_count},
                     {"started_time", u.started_time},
                     {"alive_time", u.alive_time},
                     {"hold_until", u.hold_until},
                     {"state", state_text(u.state)}});
    std::cout << out.dump(2) << "\n";
    return;
  }
  Table t{{"USER@HOST", "DISPLAY", "TOKENS", "LID", "SINCE", "STATE"},
          {false, false, true, true, false, false},
          {}};
  for (const tlm::UserRecord& u : users)
    t.rows.push_back({u.user + "@" + u.host, u.display.empty() ? "-" : u.display,
                      std::to_string(u.tokens), std::to_string(u.lid),
                      local_time_text(u.started_time), state_text(u.state)});
  std::cout << render(t);
}

const char* master_text(char master) {
  switch (master) {
    case net::kMasterHere:
      return "this";
    case net::kMasterNone:
      return "none";
    case net::kMasterOther:
      return "other";
    default:
      return "unknown";
  }
}

const char* availability_text(char a) {
  switch (a) {
    case net::kAvailFree:
      return "available";
    case net::kAvailFull:
      return "none free";
    case net::kAvailNoPack:
      return "not served";
    default:
      return "unknown";
  }
}

}  // namespace

int cmd_status(const Globals& g, const std::string& feature) {
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open();
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  std::vector<FeatureWithPacks> all;
  if (feature.empty()) {
    std::vector<tlm::FeatureRecord> features;
    rc = conn.features(&features);
    if (rc != tlm::kOk) return report(conn, g, "", rc);
    for (tlm::FeatureRecord& f : features) all.push_back({f, {}});
  } else {
    FeatureWithPacks one;
    rc = conn.feature_info(feature, &one.feature);
    if (rc != tlm::kOk) return report(conn, g, feature, rc);
    if (one.feature.feature.empty()) one.feature.feature = feature;
    all.push_back(one);
  }
  for (FeatureWithPacks& f : all) {
    rc = conn.packs(f.feature.feature, &f.packs);
    if (rc != tlm::kOk) return report(conn, g, f.feature.feature, rc);
  }
  conn.close();
  print_status(all, g.json);
  return kExitOk;
}

int cmd_users(const Globals& g, const std::string& feature) {
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open();
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  std::vector<tlm::UserRecord> users;
  rc = conn.users(feature, &users);
  if (rc != tlm::kOk) return report(conn, g, feature, rc);
  // The server's list ends at once both for a feature nobody holds and for
  // one it does not know; only the second is an error.
  if (users.empty()) {
    tlm::FeatureRecord known;
    rc = conn.feature_info(feature, &known);
    if (rc != tlm::kOk) return report(conn, g, feature, rc);
  }
  conn.close();
  print_users(users, g.json);
  return kExitOk;
}

int cmd_where(const Globals& g, const std::string& feature) {
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open(feature);
  if (rc != tlm::kOk) return report(conn, g, feature, rc);
  tlm::WhereInfo w;
  rc = conn.where(feature, &w);
  if (rc != tlm::kOk) return report(conn, g, feature, rc);
  std::string address = conn.server();
  conn.close();
  if (g.json) {
    json j = {{"server", w.server},
              {"address", address},
              {"master", master_text(w.master)},
              {"availability", availability_text(w.availability)},
              {"available", count_json(w.available)},
              {"ready_secs", w.ready_secs},
              {"peers", w.peers}};
    if (!feature.empty()) j["feature"] = feature;
    std::cout << j.dump(2) << "\n";
    return kExitOk;
  }
  Table t{{"server", w.server}, {false, false}, {}};
  t.rows.push_back({"address", address});
  t.rows.push_back({"master", master_text(w.master)});
  if (!feature.empty()) t.rows.push_back({"feature", feature});
  t.rows.push_back({"availability", availability_text(w.availability)});
  t.rows.push_back({"tokens available", count_text(w.available)});
  t.rows.push_back({"ready in", std::to_string(w.ready_secs) + " s"});
  t.rows.push_back({"peers", std::to_string(w.peers)});
  std::cout << render(t);
  return kExitOk;
}

}  // namespace tlmd::tool
