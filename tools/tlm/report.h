// `tlm report`: what the usage databases the servers write say, per feature
// and period, per user, or event by event. `tlm serve` answers its usage
// page and /api/v1/usage from the same functions.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "tool.h"

namespace CLI {
class App;
}

namespace tlmd::tool {

enum class ReportPeriod { kHour, kDay, kWeek, kMonth };

// What a report covers. The databases (one per server of a group) are
// merged: a holding carried from one server to another is counted once.
struct ReportQuery {
  std::vector<std::string> dbs;
  int64_t since_ms = 0;  // UTC milliseconds; 0 = from the first record
  int64_t until_ms = 0;  // 0 = now
  ReportPeriod by = ReportPeriod::kDay;
  std::vector<std::string> features;  // empty = every feature
  std::string user;                   // empty = every user
  bool utc = false;                   // periods in UTC, not the local time zone
};

// The object `tlm report --json` prints: {"rows": [...]} with one row per
// feature and period (feature, start, end, owned, peak, token_seconds,
// denials, queued, users and the other figures). False with *error set when
// a database cannot be read.
bool feature_report(const ReportQuery& q, Json* out, std::string* error);
// The object `tlm report users --json` prints: one row per user, host and
// feature (user, host, feature, token_seconds, checkouts, denials, peak).
bool user_report(const ReportQuery& q, Json* out, std::string* error);
// The usage database of the local server, as `tlm report` finds it when
// given none (its UsageDB setting); empty when none can be found.
std::vector<std::string> default_usage_dbs();

// Writes the events of the databases that q selects (kinds: their names,
// empty = every kind) to out in time order, as CSV with a header line or,
// with json, one JSON object a line. The times are taken as given, not
// rounded to hours. False with *error set when a database cannot be read.
bool export_events(const ReportQuery& q, const std::vector<std::string>& kinds, bool json,
                   std::ostream& out, std::string* error);
// The names of the event kinds, in the order of their codes.
const std::vector<std::string>& event_kind_names();

// A time given to --since or --until, as UTC milliseconds: an ISO 8601 date
// (2027-01-02), or date and time (2027-01-02T10:00, seconds optional, a
// blank allowed for the T) with an optional Z or offset (+01:00, +0100,
// +01), in local time (UTC with utc) when it has none; or a span before
// now_ms: 30m, 24h, 7d, 2w. False when text is neither.
bool parse_report_time(const std::string& text, bool utc, int64_t now_ms, int64_t* out);

// What `tlm report` was given.
struct ReportArgs {
  std::string what;              // "" per feature and period, "users", or "events"
  std::vector<std::string> dbs;  // empty: default_usage_dbs()
  std::string since, until;      // parse_report_time; empty: from the first record, to now
  std::string by = "day";
  std::vector<std::string> features;
  std::string user;
  std::vector<std::string> kinds;  // events only
  bool utc = false;
  bool csv = false;
};
// Declares its arguments on sub ("report").
void report_arguments(CLI::App& sub, ReportArgs& a);
int cmd_report(const Globals& g, const ReportArgs& a);

}  // namespace tlmd::tool
