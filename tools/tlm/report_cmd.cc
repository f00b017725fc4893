// tlm report: its command line, and the reports as a table or CSV (the
// JSON is the reports' own object).

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "report.h"
#include "usage/schema.h"

namespace tlmd::tool {

namespace {

// These are the words --by accepts. A period added here also needs its line in period_of, or its
// rows would be made by day.
const std::vector<std::string> kPeriods = {"hour", "day", "week", "month"};

// There is no error case: "day" and any word not named here end as kDay. This relies on the
// IsMember check in report_arguments, which refuses other words before they get here.
ReportPeriod period_of(const std::string& by) {
  if (by == "hour") return ReportPeriod::kHour;
  if (by == "week") return ReportPeriod::kWeek;
  if (by == "month") return ReportPeriod::kMonth;
  return ReportPeriod::kDay;
}

// The reasons a denial's columns are always given for, in this order;
// others a database holds follow them.
const std::vector<std::string> kReasons = {usage::kReasonNoneFree,      usage::kReasonReserved,
                                           usage::kReasonExcluded,      usage::kReasonSoftLimit,
                                           usage::kReasonAddressFilter, usage::kReasonInitPeriod,
                                           usage::kReasonNotMaster,     usage::kReasonNoMaster};

// A string is taken out with get rather than dump, since dump would put JSON quotes around it and
// csv_line would then double them. Null becomes an empty cell; numbers appear as JSON writes them.
std::string cell_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A cell is quoted only when it holds a comma, a quote or a line end, and quotes inside it are
// doubled: the cells x and a"b,c give x,"a""b,c". An empty cell stays empty between its commas.
std::string csv_line(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string& c = cells[i];
    if (i > 0) line += ',';
    if (c.find_first_of(",\"\r\n") == std::string::npos) {
      line += c;
      continue;
    }
    line += '"';
    for (char ch : c) line += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    line += '"';
  }
  return line + "\n";
}

// A span of seconds as the table shows it: 42.5s, 12m05s, 3h20m.
std::string duration_text(const Json& seconds) {
  // Null means there is no figure, which must stay distinct from a span of zero, shown as 0.0s.
  if (seconds.is_null()) return "-";
  double s = seconds.get<double>();
  char buf[32];
  // From a minute up the cast to int drops the fraction, and from an hour up the seconds are
  // dropped, not rounded: 754.9 gives 12m34s and 12059 gives 3h20m. Hours are the largest unit, so
  // 90000 gives 25h00m.
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%.1fs", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%dm%02ds", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  else
    std::snprintf(buf, sizeof buf, "%dh%02dm", static_cast<int>(s) / 3600,
                  static_cast<int>(s) % 3600 / 60);
  return buf;
}

std::string fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A period as the table names it: its month, day or hour, or the time the
// report starts within it.
std::string period_label(const std::string& start, ReportPeriod by) {
  // start is read by position as YYYY-MM-DDTHH:MM:SS, with the T at offset 10. Comparing just nine
  // characters leaves out whatever follows the seconds, such as a zone.
  bool midnight = start.compare(10, 9, "T00:00:00") == 0;
  // Only a row that starts on the first of a month is named by the month alone:
  // 2027-03-01T00:00:00 gives 2027-03. A report that begins on the 15th at midnight falls through
  // to the next case and gives 2027-03-15.
  if (by == ReportPeriod::kMonth && midnight && start.compare(7, 3, "-01") == 0)
    return start.substr(0, 7);
  // Hour rows keep their time even at midnight, or the first hour of a day would read like the
  // whole day.
  if (by != ReportPeriod::kHour && midnight) return start.substr(0, 10);
  return start.substr(0, 10) + " " + start.substr(11, 5);
}

void print_features(const Json& report, ReportPeriod by, bool csv) {
  // report is const, so indexing cannot add a missing key: "rows" and the keys read below must be
  // present in what feature_report made.
  const Json& rows = report["rows"];
  if (csv) {
    // The header comes before the first row, so every row is searched for reasons first. Those not
    // in kReasons are appended once each, as they are met, which keeps the fixed columns in place
    // whatever the databases hold.
    std::vector<std::string> reasons = kReasons;
    for (const Json& r : rows)
      for (const auto& [reason, n] : r["denials_by_reason"].items())
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
          reasons.push_back(reason);
    std::vector<std::string> head = {"feature",     "start",         "end",
                                     "owned",       "peak",          "average",
                                     "utilisation", "token_seconds", "capacity_seconds",
                                     "peak_demand", "checkouts",     "denials"};
    for (const std::string& reason : reasons) head.push_back("denials_" + reason);
    for (const char* c : {"queued", "waits", "wait_median_seconds", "wait_p95_seconds",
                          "wait_longest_seconds", "users", "never_used"})
      head.push_back(c);
    std::cout << csv_line(head);
    for (const Json& r : rows) {
      std::vector<std::string> cells;
      // The cells are matched to the header by position only, so this list and the two after it
      // must keep the order in which head was built.
      for (const char* c :
           {"feature", "start", "end", "owned", "peak", "average", "utilisation", "token_seconds",
            "capacity_seconds", "peak_demand", "checkouts", "denials"})
        cells.push_back(cell_text(r[c]));
      // A row without a given reason gets 0, so that it has as many cells as the header.
      for (const std::string& reason : reasons)
        cells.push_back(cell_text(r["denials_by_reason"].value(reason, Json(0))));
      const Json& w = r["waits"];
      for (const Json& v : {r["queued"], w["count"], w["median_seconds"], w["p95_seconds"],
                            w["longest_seconds"], r["users"], r["never_used"]})
        cells.push_back(cell_text(v));
      std::cout << csv_line(cells);
    }
    return;
  }
  // Headings, flags and the cells of each row go by position: a new column needs an entry in all
  // three. The flags are true for the columns of figures.
  Table t{
      {"FEATURE", "PERIOD", "OWNED", "PEAK", "AVERAGE", "USE", "AT CAPACITY", "DEMAND", "CHECKOUTS",
       "DENIALS", "QUEUED", "WAIT MEDIAN", "WAIT P95", "WAIT MAX", "USERS", "NEVER USED"},
      {false, false, true, true, true, true, true, true, true, true, true, true, true, true, true,
       true},
      {}};
  for (const Json& r : rows) {
    const Json& w = r["waits"];
    const Json& use = r["utilisation"];
    // Null is shown by column: U for owned, a dash for use, the waits and never used. Utilisation
    // is a fraction, so 0.257 is shown as 25.7%.
    t.rows.push_back({r["feature"].get<std::string>(),
                      period_label(r["start"].get<std::string>(), by),
                      r["owned"].is_null() ? "U" : cell_text(r["owned"]), cell_text(r["peak"]),
                      fixed(r["average"].get<double>(), 2),
                      use.is_null() ? "-" : fixed(use.get<double>() * 100, 1) + "%",
                      duration_text(r["capacity_seconds"]), cell_text(r["peak_demand"]),
                      cell_text(r["checkouts"]), cell_text(r["denials"]), cell_text(r["queued"]),
                      duration_text(w["median_seconds"]), duration_text(w["p95_seconds"]),
                      duration_text(w["longest_seconds"]), cell_text(r["users"]),
                      r["never_used"].is_null() ? "-" : cell_text(r["never_used"])});
  }
  std::cout << render(t);
}

void print_users(const Json& report, bool csv) {
  const Json& rows = report["rows"];
  if (csv) {
    std::cout << csv_line(
        {"user", "host", "feature", "token_seconds", "checkouts", "peak", "denials"});
    for (const Json& r : rows)
      std::cout << csv_line({cell_text(r["user"]), cell_text(r["host"]), cell_text(r["feature"]),
                             cell_text(r["token_seconds"]), cell_text(r["checkouts"]),
                             cell_text(r["peak"]), cell_text(r["denials"])});
    return;
  }
  // The table gives token hours where the CSV keeps the raw seconds: 5400 token_seconds are shown
  // as 1.50.
  Table t{{"USER", "HOST", "FEATURE", "TOKEN HOURS", "CHECKOUTS", "PEAK", "DENIALS"},
          {false, false, false, true, true, true, true},
          {}};
  for (const Json& r : rows)
    t.rows.push_back({cell_text(r["user"]), cell_text(r["host"]), cell_text(r["feature"]),
                      fixed(r["token_seconds"].get<double>() / 3600, 2), cell_text(r["checkouts"]),
                      cell_text(r["peak"]), cell_text(r["denials"])});
  std::cout << render(t);
}

}  // namespace

// The options are bound to the fields of a by reference, so a must outlive the parsing of sub. A
// field whose option is not given keeps its default from ReportArgs.
void report_arguments(CLI::App& sub, ReportArgs& a) {
  sub.add_option("WHAT", a.what,
                 "users: per user, host and feature; events: the events themselves (CSV, or "
                 "JSON lines with --json); without it, per feature and period")
      ->check(CLI::IsMember({"users", "events"}));
  sub.add_option("--db", a.dbs,
                 "A usage database; repeat it for each server of a group (default: the local "
                 "server's UsageDB)")
      ->allow_extra_args(false)  // one value a time: the next word may be WHAT
      ->type_name("PATH");
  // The two times are kept as text here, because reading them needs --utc, which may come later on
  // the command line, and the current time.
  sub.add_option("--since", a.since,
                 "From this time: 2027-01-02, 2027-01-02T10:00[:SS][Z|+hh:mm], or a span before "
                 "now (30m, 24h, 7d, 2w); reports round it down to its hour")
      ->type_name("T");
  sub.add_option("--until", a.until,
                 "Up to this time (default now); reports round it up to an hour")
      ->type_name("T");
  sub.add_option("--by", a.by, "The period of the rows: hour, day (default), week, month")
      ->check(CLI::IsMember(kPeriods))
      ->type_name("PERIOD");
  sub.add_option("--feature", a.features, "Only this feature; repeat it for more")
      ->allow_extra_args(false)
      ->type_name("F");
  sub.add_option("--user", a.user, "Only this user's figures")->type_name("U");
  sub.add_option("--kind", a.kinds, "events: only events of this kind; repeat it for more")
      ->check(CLI::IsMember(event_kind_names()))
      ->allow_extra_args(false)
      ->type_name("K");
  sub.add_flag("--utc", a.utc,
               "Times without a zone, and days, weeks and months, in UTC rather than local time");
  sub.add_flag("--csv", a.csv, "Print CSV with a header line instead of a table");
}

int cmd_report(const Globals& g, const ReportArgs& a) {
  // Past this check at most one of the two is set, so the choice of output at the end need not
  // weigh them against each other.
  if (a.csv && g.json) return fail(g, kExitUsage, "usage", "--csv and --json: give one of them");
  if (!a.kinds.empty() && a.what != "events")
    return fail(g, kExitUsage, "usage", "--kind is for tlm report events");
  // The clock is read once, so that both spans count back from the same instant: --since 7d
  // --until 1d covers exactly six days.
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ReportQuery q;
  q.by = period_of(a.by);
  q.features = a.features;
  q.user = a.user;
  q.utc = a.utc;
  // The tuples hold pointers, so parse_report_time writes straight into q, and one loop serves
  // both options with its own name in the error.
  for (const auto& [opt, text, at] : {std::tuple{"--since", &a.since, &q.since_ms},
                                      std::tuple{"--until", &a.until, &q.until_ms}}) {
    // A time not given stays 0, which ReportQuery takes as the first record or as now.
    if (text->empty()) continue;
    if (!parse_report_time(*text, a.utc, now, at))
      return fail(g, kExitUsage, "usage",
                  std::string(opt) + ": bad time \"" + *text +
                      "\": give YYYY-MM-DD[THH:MM[:SS]][Z|+hh:mm] or a span before now (30m, "
                      "24h, 7d, 2w)");
  }
  // Without --until the start is held against now, so a start in the future is refused. Equal
  // times are refused too, as they would leave nothing between them.
  if (q.since_ms != 0 && q.since_ms >= (q.until_ms != 0 ? q.until_ms : now))
    return fail(g, kExitUsage, "usage", "--since: not before --until");
  // Databases given with --db replace the local server's; they are not added to it.
  q.dbs = a.dbs.empty() ? default_usage_dbs() : a.dbs;
  if (q.dbs.empty())
    return fail(g, kExitRefused, "cant_read",
                "no usage database: the server's UsageDB setting is empty (recording is off); "
                "give --db");

  std::string error;
  if (a.what == "events") {
    if (!export_events(q, a.kinds, g.json, std::cout, &error))
      return fail(g, kExitRefused, "cant_read", error);
    return kExitOk;
  }
  Json out;
  bool users = a.what == "users";
  // Nothing is printed until the whole report has been made, so a failure here leaves no partial
  // table on stdout.
  if (!(users ? user_report(q, &out, &error) : feature_report(q, &out, &error)))
    return fail(g, kExitRefused, "cant_read", error);
  if (g.json)
    print_json(out);
  else if (users)
    print_users(out, a.csv);
  else
    print_features(out, q.by, a.csv);
  return kExitOk;
}

}  // namespace tlmd::tool
