// The information subcommands: status (features and packs), users (holders
// of a feature's tokens) and where (the server's view of itself).

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "tool.h"

namespace tlmd::tool {

namespace {

// A zero subnumber is left out: 3 and 0 give "3", 3 and 2 give "3.2".
std::string pack_text(int number, int subnumber) {
  std::string s = std::to_string(number);
  // Appended piece by piece: GCC 12 at -O3 warns of an overlapping copy
  // (-Wrestrict) inside operator+(const char*, std::string&&) where it is
  // inlined, though there is none.
  if (subnumber != 0) {
    s += '.';
    s += std::to_string(subnumber);
  }
  return s;
}

// Used for features and packs alike, so both carry the same keys. The total in_use is computed
// here: 2 reserved and 3 free tokens in use give 5. Readers of licenses and available_to_me must
// accept the string "unlimited" as well as a number, and softlimit is null when it is 0.
Json counts_json(const tlm::FeatureRecord& r) {
  return Json{{"licenses", count_json(r.licenses)},
              {"reserved", r.reserved_total},
              {"in_use_reserved", r.in_use_reserved},
              {"in_use_free", r.in_use_free},
              {"in_use", r.in_use_reserved + r.in_use_free},
              {"softlimit", optional_json(r.softlimit)},
              {"reserved_for_me", r.reserved_for_me},
              {"available_to_me", count_json(r.available_to_me)}};
}

// The table's count columns for a feature or a pack.
std::vector<std::string> count_cells(const tlm::FeatureRecord& r) {
  // The order must match the last four headings in print_status, since cells are placed by
  // position alone.
  return {count_text(r.licenses), std::to_string(r.reserved_total),
          std::to_string(r.in_use_reserved + r.in_use_free),
          r.softlimit > 0 ? std::to_string(r.softlimit) : "-"};
}

// Only the table is laid out here; the JSON form comes from status_json, which is also open to
// callers outside this file.
void print_status(const std::vector<FeatureWithPacks>& all, const std::string& address,
                  bool as_json) {
  if (as_json) {
    print_json(status_json(all, address));
    return;
  }
  // A feature's line carries its totals; its packs follow, one a line, with
  // the feature column left empty so that the totals stand out.
  Table t{{"FEATURE", "PACK", "LICENSES", "RESERVED", "IN USE", "SOFT LIMIT"},
          {false, false, true, true, true, true},
          {}};
  for (const FeatureWithPacks& f : all) {
    std::vector<std::string> row = {f.feature.feature, ""};
    // The loop keeps the returned vector alive until it ends, so referring to its strings is
    // valid; push_back copies them into the row.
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

// A since of 0 gives null in both since and since_iso, and a hold_until of 0 gives null too,
// whereas started_time and alive_time are written as they are, even when 0.
Json holder_json(const Holder& h) {
  const tlm::UserRecord& u = h.user;
  return {{"feature", h.feature},
          {"cid", u.cid},
          {"pid", u.pid},
          {"user", u.user},
          {"host", u.host},
          {"display", text_json(u.display)},
          {"group", text_json(u.group)},
          {"handle", u.handle},
          {"tokens", u.tokens},
          {"lid", u.lid},
          {"pack_number", u.pack_number},
          {"pack_subnumber", u.pack_subnumber},
          {"share_count", u.share_count},
          {"since", optional_json(u.since)},
          {"since_iso", u.since != 0 ? Json(iso_time_text(u.since)) : Json(nullptr)},
          {"started_time", u.started_time},
          {"alive_time", u.alive_time},
          {"hold_until", optional_json(u.hold_until)},
          {"state", holder_state_text(u.state)}};
}

void print_users(const std::vector<Holder>& holders, const std::string& feature,
                 const std::string& address, bool as_json) {
  if (as_json) {
    Json list = Json::array();
    for (const Holder& h : holders) list.push_back(holder_json(h));
    // The feature is null when the holders of all features were asked for; each entry of the list
    // names its own.
    print_json({{"address", address}, {"feature", text_json(feature)}, {"users", list}});
    return;
  }
  Table t{{"FEATURE", "CID", "PID", "USER@HOST", "DISPLAY", "TOKENS", "LID", "SINCE", "STATE"},
          {false, true, true, false, false, true, true, false, false},
          {}};
  for (const Holder& h : holders) {
    const tlm::UserRecord& u = h.user;
    // Nine cells in the order of the headings above. render fills a short row with blanks and
    // ignores extra cells, so a cell left out or added shifts or loses data without an error.
    t.rows.push_back({h.feature, std::to_string(u.cid), std::to_string(u.pid),
                      u.user + "@" + u.host, u.display.empty() ? "-" : u.display,
                      std::to_string(u.tokens), std::to_string(u.lid),
                      u.since != 0 ? local_time_text(u.since) : "-", holder_state_text(u.state)});
  }
  std::cout << render(t);
}

// These words describe the master as seen from the answering server and differ from those of
// role_text. In cmd_where "none" appears only in the table, since the JSON form has null instead.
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

// Builds the body alone; print_json adds the schema key when it is printed.
Json status_json(const std::vector<FeatureWithPacks>& all, const std::string& address) {
  Json features = Json::array();
  for (const FeatureWithPacks& f : all) {
    Json j = {{"feature", f.feature.feature},
              {"alias", text_json(f.feature.alias)},
              {"vendordata", text_json(f.feature.vendordata)}};
    // Merges the counts into the feature's own object, so they stand beside its name and not in a
    // nested object.
    j.update(counts_json(f.feature));
    // Set before the loop so that a feature without packs still has an empty array.
    j["packs"] = Json::array();
    for (const tlm::FeatureRecord& p : f.packs) {
      Json pj = {{"number", p.pack_number}, {"subnumber", p.pack_subnumber}};
      pj.update(counts_json(p));
      j["packs"].push_back(pj);
    }
    features.push_back(j);
  }
  return {{"address", address}, {"features", features}};
}

// Fills out with one entry per feature and then asks for the packs of each, so 5 features take 6
// requests. On failure subject is the feature whose request failed, or empty when the feature list
// itself could not be read, and out may be partly filled, so it is to be used only after kOk.
int collect_status(tlm::Connection& conn, const std::string& feature,
                   std::vector<FeatureWithPacks>* out, std::string* subject) {
  out->clear();
  subject->clear();
  if (feature.empty()) {
    std::vector<tlm::FeatureRecord> features;
    int rc = conn.features(&features);
    if (rc != tlm::kOk) return rc;
    // The pack lists start empty and are filled by the loop at the end.
    for (tlm::FeatureRecord& f : features) out->push_back({f, {}});
  } else {
    FeatureWithPacks one;
    int rc = conn.feature_info(feature, &one.feature);
    if (rc != tlm::kOk) {
      *subject = feature;
      return rc;
    }
    // If the reply carries no name, the one asked for is put in, because the packs request below
    // and the printed line both take the name from this record.
    if (one.feature.feature.empty()) one.feature.feature = feature;
    out->push_back(one);
  }
  // By reference, since the packs are written into the caller's entries.
  for (FeatureWithPacks& f : *out) {
    int rc = conn.packs(f.feature.feature, &f.packs);
    if (rc != tlm::kOk) {
      *subject = f.feature.feature;
      return rc;
    }
  }
  return tlm::kOk;
}

// Gives the same shape as collect_status from two lists already at hand, without any request. The
// order of both lists is kept; a pack whose feature is not in the first list is dropped, and a
// feature without packs stays with an empty list.
std::vector<FeatureWithPacks> with_packs(const std::vector<tlm::FeatureRecord>& features,
                                         const std::vector<tlm::FeatureRecord>& packs) {
  std::vector<FeatureWithPacks> out;
  for (const tlm::FeatureRecord& f : features) {
    FeatureWithPacks one{f, {}};
    for (const tlm::FeatureRecord& p : packs)
      if (p.feature == f.feature) one.packs.push_back(p);
    out.push_back(one);
  }
  return out;
}

// An empty feature means all features, asked one after another, so the result is grouped by
// feature in the server's order. A session holding several features appears several times, which
// is why sessions_of removes duplicate CIDs. A failure part way leaves the earlier holders in out.
int list_holders(tlm::Connection& conn, const std::string& feature, std::vector<Holder>* out) {
  out->clear();
  std::vector<std::string> names;
  if (feature.empty()) {
    std::vector<tlm::FeatureRecord> features;
    int rc = conn.features(&features);
    if (rc != tlm::kOk) return rc;
    for (const tlm::FeatureRecord& f : features) names.push_back(f.feature);
  } else {
    names.push_back(feature);
  }
  for (const std::string& name : names) {
    std::vector<tlm::UserRecord> users;
    int rc = conn.users(name, &users);
    if (rc != tlm::kOk) return rc;
    // The server's list ends at once both for a feature nobody holds and
    // for one it does not know; only the second is an error.
    if (users.empty() && !feature.empty()) {
      // Only the status of this request counts; the record is thrown away. It is not needed when
      // all features are listed, since those names have just come from the server.
      tlm::FeatureRecord known;
      rc = conn.feature_info(name, &known);
      if (rc != tlm::kOk) return rc;
    }
    for (const tlm::UserRecord& u : users) out->push_back({name, u});
  }
  return tlm::kOk;
}

// An empty feature shows all. When something fails, subject decides the message: with a name
// report speaks of that feature, and with an empty one it names the server.
int cmd_status(const Globals& g, const std::string& feature) {
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open();
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  std::vector<FeatureWithPacks> all;
  std::string subject;
  rc = collect_status(conn, feature, &all, &subject);
  if (rc != tlm::kOk) return report(conn, g, subject, rc);
  // The address is copied while the connection is open, and the connection is closed before
  // printing, so slow output does not keep the session open.
  std::string address = conn.server();
  conn.close();
  print_status(all, address, g.json);
  return kExitOk;
}

int cmd_users(const Globals& g, const std::string& feature) {
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open();
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  std::vector<Holder> holders;
  rc = list_holders(conn, feature, &holders);
  // When all features are listed, feature is empty here, so the message names the server and not
  // the feature that failed.
  if (rc != tlm::kOk) return report(conn, g, feature, rc);
  std::string address = conn.server();
  conn.close();
  print_users(holders, feature, address, g.json);
  return kExitOk;
}

int cmd_where(const Globals& g, const std::string& feature) {
  tlm::Connection conn(connection_options(g, false));
  // Unlike status and users, this names the feature when opening, so a failure to open is reported
  // with it as well.
  int rc = conn.open(feature);
  if (rc != tlm::kOk) return report(conn, g, feature, rc);
  tlm::WhereInfo w;
  rc = conn.where(feature, &w);
  if (rc != tlm::kOk) return report(conn, g, feature, rc);
  std::string address = conn.server();
  conn.close();
  if (g.json) {
    // No master is a value that does not apply: null, like every other.
    Json master = w.master == net::kMasterNone ? Json(nullptr) : Json(master_text(w.master));
    print_json({{"server", w.server},
                {"address", address},
                {"master", master},
                {"feature", text_json(feature)},
                {"availability", availability_text(w.availability)},
                {"available", count_json(w.available)},
                {"ready_secs", w.ready_secs},
                {"peers", w.peers}});
    return kExitOk;
  }
  // The server line takes the place of a heading, so render prints it first and aligns the rows
  // below with it.
  Table t{{"server", w.server}, {false, false}, {}};
  t.rows.push_back({"address", address});
  t.rows.push_back({"master", master_text(w.master)});
  // Without a feature the table leaves this row out, while the JSON form keeps the key with null.
  if (!feature.empty()) t.rows.push_back({"feature", feature});
  t.rows.push_back({"availability", availability_text(w.availability)});
  t.rows.push_back({"tokens available", count_text(w.available)});
  t.rows.push_back({"ready in", std::to_string(w.ready_secs) + " s"});
  t.rows.push_back({"peers", std::to_string(w.peers)});
  std::cout << render(t);
  return kExitOk;
}

}  // namespace tlmd::tool
