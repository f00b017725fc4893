// tlm: the command-line tool. Each subcommand is one function that opens a
// connection, makes its requests and prints the outcome; it returns the
// process exit status.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/tlm.h"

namespace tlmd::tool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;   // the server answered no, or the request failed
inline constexpr int kExitUsage = 2;     // a bad command line
inline constexpr int kExitNoServer = 3;  // no server could be reached

// The options every subcommand shares.
struct Globals {
  std::vector<std::string> servers;  // empty: $TLM_SERVERS, else "localhost"
  int timeout_ms = 1000;
  bool json = false;
  // --key-file: the administration key; empty = default_key_file(), which
  // counts as no key while it does not exist.
  std::string key_file;
};

// Where the administration key is looked for when --key-file is not given:
// admin.key in $TLMD_CONFIG_DIR, else in /etc/tlmd.
std::string default_key_file();

// The exit status for a library status code.
int exit_status(int code);
// The connection options for g; the keep-alive thread only when asked for.
tlm::Options connection_options(const Globals& g, bool keepalive_thread);
// Reports a failed library call and returns its exit status: the library's
// text on stderr, or with --json an error object on stdout. The server is
// named when the failure is the server's (it could not be reached) or when
// the request concerns no feature; otherwise the feature is the subject.
int report(const tlm::Connection& conn, const Globals& g, const std::string& feature, int code);
// Reports a failure no library status stands for (code names it in JSON)
// the same way; returns exit.
int fail(const Globals& g, int exit, const std::string& code, const std::string& message);

// JSON output. Every run that prints JSON prints one object, whose
// "schema" field is the version of the layout. A count that is unlimited
// is the string "unlimited"; a value that does not apply (no soft limit,
// no hold, an empty text, a time the server did not give) is null.
using Json = nlohmann::ordered_json;
inline constexpr int kJsonSchema = 1;
// Prints j with the schema field first.
void print_json(const Json& j);
// A count: "unlimited" for net::kUnlimited and above, else the number.
Json count_json(long n);
// A number where 0 stands for none: null, else the number.
Json optional_json(long n);
// A text: null when empty.
Json text_json(const std::string& text);

// A table printed with its columns aligned: a header line and rows, two
// blanks between columns, numbers right-aligned.
struct Table {
  std::vector<std::string> head;
  std::vector<bool> right;  // per column: align right
  std::vector<std::vector<std::string>> rows;
};
std::string render(const Table& t);

// "U" for unlimited counts (net::kUnlimited and above), else the number.
std::string count_text(long n);
// A request code by the server's name for it (GETLICENSE, ...); "other"
// for kStatsOtherCode, under which STATS sums the codes the server does not
// know.
std::string request_code_name(char code);
// A holder's state as ULIST gives it: "active", "held", "no-master".
const char* holder_state_text(char state);
// A server's role in its group from the group-master letter of STATS or
// WHERERU: "master", "shadow", "no quorum".
const char* role_text(char master);
// A time as local time, "YYYY-MM-DD HH:MM:SS".
std::string local_time_text(long epoch_secs);
// A time as local ISO-8601 time with the offset from UTC,
// "YYYY-MM-DDTHH:MM:SS+hh:mm".
std::string iso_time_text(long epoch_secs);

// One holder of a feature's tokens.
struct Holder {
  std::string feature;
  tlm::UserRecord user;
};
// The holders of feature's tokens, or of every feature's when it is empty.
// A feature the server does not know is an error, also when nobody could
// hold it.
int list_holders(tlm::Connection& conn, const std::string& feature, std::vector<Holder>* out);

// A feature's counts and those of each of its packs.
struct FeatureWithPacks {
  tlm::FeatureRecord feature;
  std::vector<tlm::FeatureRecord> packs;
};
// The object `tlm status --json` prints, without the schema field.
Json status_json(const std::vector<FeatureWithPacks>& all, const std::string& address);
// The counts of feature, or of every feature when it is empty, each with its
// packs. On failure *subject is the feature the failed request was about
// ("" when it concerned the server's whole list).
int collect_status(tlm::Connection& conn, const std::string& feature,
                   std::vector<FeatureWithPacks>* out, std::string* subject);
// Pairs each feature with its packs from one list of every pack, keeping
// both lists' order.
std::vector<FeatureWithPacks> with_packs(const std::vector<tlm::FeatureRecord>& features,
                                         const std::vector<tlm::FeatureRecord>& packs);

// The subcommands.
int cmd_status(const Globals& g, const std::string& feature);
int cmd_users(const Globals& g, const std::string& feature);
int cmd_where(const Globals& g, const std::string& feature);
int cmd_stats(const Globals& g);

struct CheckoutArgs {
  std::string feature;
  int tokens = 1;
  bool queue = false;
  bool shared = false;
  long hold_secs = 0;
};
int cmd_checkout(const Globals& g, const CheckoutArgs& a);

// tlm serve: a web page and Prometheus metrics of every configured server,
// polled once a second, until SIGTERM or SIGINT.
struct ServeArgs {
  std::string listen = "127.0.0.1:9371";
  int interval_secs = 2;  // the page's refresh period
  // The usage databases of the group; empty: default_usage_dbs().
  std::vector<std::string> dbs;
  std::string tls_cert, tls_key;  // both: HTTPS with them; neither: HTTP
  std::string auth_file;          // empty: every request is answered
  int max_per_client = 16;        // connections open at once from one address
  std::string hash_user;          // --hash-password: print an auth file line, and exit
};
int cmd_serve(const Globals& g, const ServeArgs& a);

int cmd_dump(const Globals& g);
int cmd_log(const Globals& g, const std::string& text);
// Shows the level when level is null, else sets it.
int cmd_verbosity(const Globals& g, const int* level);
int cmd_zerolog(const Globals& g);
int cmd_shutdown(const Globals& g);
int cmd_reread(const Globals& g);
// Buries the session target names: a CID, or USER@HOST for every session of
// that user on that host that holds tokens.
int cmd_remove(const Globals& g, const std::string& target);
int cmd_release(const Globals& g);
int cmd_get(const Globals& g, const std::string& name);
int cmd_put(const Globals& g, const std::string& name, const std::string& text);
int cmd_rm(const Globals& g, const std::string& name);
// Writes a new random administration key to path (mode 0600); an existing
// file is never replaced.
int cmd_keygen(const Globals& g, const std::string& path);

}  // namespace tlmd::tool
