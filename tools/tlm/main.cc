// tlm: the command line of the licence server's users and administrators.
// Parses the arguments and runs one subcommand; the exit status says how it
// went (0 done, 1 refused, 2 bad command line, 3 no server answered).
//
// The subcommands are the rows of kCommands: each names itself, says what it
// does, declares its own arguments, and runs with what the parse put into
// Args.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "pack.h"
#include "report.h"
#include "tool.h"

namespace {

namespace net = tlmd::net;
namespace tool = tlmd::tool;

constexpr const char* kAbout =
    "tlm: look at a licence server's features and holders, check tokens out, and "
    "administer the server.\nExit status: 0 done, 1 refused or not available, "
    "2 bad command line, 3 no server answered.";

// Everything the command line can give; each subcommand reads its own part.
struct Args {
  tool::Globals g;
  std::string feature;             // status, users, where
  std::string target;              // remove
  tool::CheckoutArgs co;           // checkout
  std::vector<std::string> words;  // log
  int level = 0;                   // verbosity, when level_opt was given
  CLI::Option* level_opt = nullptr;
  std::string name, text;  // get, put, rm; put reads stdin without text_opt
  CLI::Option* text_opt = nullptr;
  tool::ServeArgs serve;    // serve
  tool::PackArgs pack;      // pack keygen, sign, verify
  tool::ReportArgs report;  // report
  std::string key_path;     // keygen
};

// One subcommand: its name and help line, the arguments it declares on its
// CLI11 subcommand, and what it runs, which returns the exit status.
struct Command {
  const char* name;
  const char* help;
  void (*arguments)(CLI::App& sub, Args& a);
  int (*run)(Args& a);
};

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

void no_arguments(CLI::App&, Args&) {}

void name_argument(CLI::App& sub, Args& a) {
  sub.add_option("NAME", a.name, "The data file")->required();
}

void checkout_arguments(CLI::App& sub, Args& a) {
  tool::CheckoutArgs& co = a.co;
  sub.add_option("FEATURE", co.feature, "The feature")->required();
  // A count of net::kUnlimited would read as an unlimited one.
  sub.add_option("--tokens", co.tokens, "Tokens to take (default 1)")
      ->check(CLI::Range(1, net::kUnlimited - 1))
      ->type_name("N");
  sub.add_flag("--queue", co.queue, "Wait in the feature's queue until a token is free");
  sub.add_flag("--shared", co.shared, "Take a shared slot");
  // The server reads the hold as a signed 32-bit number.
  sub.add_option("--hold", co.hold_secs,
                 "On exit leave the tokens held for this user for SECONDS instead of checking "
                 "them in")
      ->check(CLI::Range(1L, static_cast<long>(std::numeric_limits<int32_t>::max())))
      ->type_name("SECONDS");
}

void put_arguments(CLI::App& sub, Args& a) {
  name_argument(sub, a);
  a.text_opt = sub.add_option("TEXT", a.text, "The text; - or none reads standard input");
}

int run_put(Args& a) {
  if (a.text_opt->count() == 0 || a.text == "-")
    a.text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  return tool::cmd_put(a.g, a.name, a.text);
}

// The subcommands, in the order --help lists them.
const Command kCommands[] = {
    {"status", "Features and their packs: licenses (U = unlimited), reserved, in use, soft limit",
     [](CLI::App& sub, Args& a) { sub.add_option("FEATURE", a.feature, "Only this feature"); },
     [](Args& a) { return tool::cmd_status(a.g, a.feature); }},
    {"users", "Who holds tokens: CID, pid, user@host, tokens, since when",
     [](CLI::App& sub, Args& a) { sub.add_option("FEATURE", a.feature, "Only this feature"); },
     [](Args& a) { return tool::cmd_users(a.g, a.feature); }},
    {"checkout", "Check tokens out and keep them until SIGINT or SIGTERM, then give them back",
     checkout_arguments, [](Args& a) { return tool::cmd_checkout(a.g, a.co); }},
    {"where", "The answering server: name, master, availability, initialization, peers",
     [](CLI::App& sub, Args& a) {
       sub.add_option("FEATURE", a.feature, "Availability of this feature");
     },
     [](Args& a) { return tool::cmd_where(a.g, a.feature); }},
    {"stats",
     "The server's counts since start-up: requests, replies, drops, clients, and per feature "
     "grants, returns, denials and the queue",
     no_arguments, [](Args& a) { return tool::cmd_stats(a.g); }},
    {"report",
     "The usage history the servers record: per feature and period (tokens owned, peak and "
     "average in use, denials, waits, users), per user (users), or the events (events)",
     [](CLI::App& sub, Args& a) { tool::report_arguments(sub, a.report); },
     [](Args& a) { return tool::cmd_report(a.g, a.report); }},
    {"serve",
     "Serve a status page, its JSON and Prometheus metrics over HTTP for every given server, "
     "polled once a second, until SIGINT or SIGTERM",
     [](CLI::App& sub, Args& a) {
       sub.add_option("--listen", a.serve.listen, "Address to listen on (default 127.0.0.1:9371)")
           ->type_name("ADDR:PORT");
       sub.add_option("--interval", a.serve.interval_secs,
                      "Seconds between two refreshes of the page (default 2)")
           ->check(CLI::Range(1, 3600))
           ->type_name("SECS");
       sub.add_option("--db", a.serve.dbs,
                      "A usage database of the group, for the page's history and /api/v1/usage; "
                      "repeat it for each server (default: the local server's UsageDB)")
           ->allow_extra_args(false)  // one value a time
           ->type_name("PATH");
       sub.add_option("--tls-cert", a.serve.tls_cert,
                      "Serve HTTPS with this PEM certificate chain (give --tls-key too)")
           ->type_name("FILE");
       sub.add_option("--tls-key", a.serve.tls_key, "The PEM private key of --tls-cert")
           ->type_name("FILE");
       sub.add_option("--auth-file", a.serve.auth_file,
                      "Answer only requests with a credential of this file: lines "
                      "\"bearer TOKEN\" and \"basic USER:HASH\"; others may not read it")
           ->type_name("FILE");
       sub.add_option("--max-connections-per-client", a.serve.max_per_client,
                      "Connections one address may have open at once (default 16)")
           ->check(CLI::Range(1, 512))
           ->type_name("N");
       sub.add_option("--hash-password", a.serve.hash_user,
                      "Print the auth file line \"basic USER:HASH\" of the password read from "
                      "stdin, and exit")
           ->type_name("USER");
     },
     [](Args& a) { return tool::cmd_serve(a.g, a.serve); }},
    {"dump", "Write the server's whole state into its log", no_arguments,
     [](Args& a) { return tool::cmd_dump(a.g); }},
    {"log", "Write a line into the server's log",
     [](CLI::App& sub, Args& a) {
       sub.add_option("TEXT", a.words, "The text (several words are joined by blanks)")->required();
     },
     [](Args& a) { return tool::cmd_log(a.g, joined(a.words)); }},
    {"verbosity", "Show the server's message level, or set it",
     [](CLI::App& sub, Args& a) {
       a.level_opt = sub.add_option("N", a.level, "The new level, 1 to 9")->check(CLI::Range(1, 9));
     },
     [](Args& a) {
       return tool::cmd_verbosity(a.g, a.level_opt->count() > 0 ? &a.level : nullptr);
     }},
    {"zerolog", "Move the server's log aside and start a new one", no_arguments,
     [](Args& a) { return tool::cmd_zerolog(a.g); }},
    {"shutdown", "Stop the server", no_arguments, [](Args& a) { return tool::cmd_shutdown(a.g); }},
    {"reread", "Have the server read its pack file again and say what changed", no_arguments,
     [](Args& a) { return tool::cmd_reread(a.g); }},
    {"remove", "End a client's session and take its tokens back",
     [](CLI::App& sub, Args& a) {
       sub.add_option("TARGET", a.target,
                      "A CID, or USER@HOST for every session of that user on that host")
           ->required();
     },
     [](Args& a) { return tool::cmd_remove(a.g, a.target); }},
    {"release", "Print the server's release", no_arguments,
     [](Args& a) { return tool::cmd_release(a.g); }},
    {"get", "Print a data file kept by the server", name_argument,
     [](Args& a) { return tool::cmd_get(a.g, a.name); }},
    {"put", "Store a data file on the server", put_arguments, run_put},
    {"rm", "Remove a data file from the server", name_argument,
     [](Args& a) { return tool::cmd_rm(a.g, a.name); }},
    {"keygen",
     "Write a new random administration key to PATH (mode 0600); an existing file is never "
     "replaced",
     [](CLI::App& sub, Args& a) {
       sub.add_option("PATH", a.key_path, "The new key file")->required();
     },
     [](Args& a) { return tool::cmd_keygen(a.g, a.key_path); }},
    {"pack", "Sign pack files and check their signatures, on local files: keygen, sign, verify",
     [](CLI::App& sub, Args& a) { tool::pack_arguments(sub, a.pack); },
     [](Args& a) { return tool::cmd_pack(a.g, a.pack); }},
};
constexpr size_t kCommandCount = std::size(kCommands);

// Declares the options every subcommand shares. Global options may follow
// the subcommand too ("tlm status --json"): the subcommands declared after
// this inherit the fallthrough.
void declare_globals(CLI::App& app, tool::Globals& g) {
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--server", g.servers,
                 "Server to ask, HOST or HOST:PORT; repeat it or give a comma list to try "
                 "several in turn (default: $TLM_SERVERS, else localhost)")
      ->delimiter(',')
      ->allow_extra_args(false)  // one value a time: the next word is the subcommand
      ->type_name("HOST[:PORT]");
  app.add_option("--timeout", g.timeout_ms, "Milliseconds to wait for each reply (default 1000)")
      ->check(CLI::Range(1, 600000))
      ->type_name("MS");
  app.add_option("--key-file", g.key_file,
                 "The administration key that administrative commands sign with (default: "
                 "admin.key in $TLMD_CONFIG_DIR, else in /etc/tlmd, when it exists)")
      ->type_name("PATH");
  app.add_flag("--json", g.json,
               "Print one JSON object on standard output, errors included; unlimited counts "
               "are \"unlimited\", values that do not apply null");
}

// Declares one subcommand per row of kCommands; the subcommands in the
// rows' order.
std::vector<CLI::App*> declare_commands(CLI::App& app, Args& a) {
  std::vector<CLI::App*> subs;
  for (const Command& c : kCommands) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    c.arguments(*sub, a);
    subs.push_back(sub);
  }
  return subs;
}

// Whether the command line asks for JSON, looked for in the words
// themselves: a command line that does not parse still has its error
// written as JSON.
bool json_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// Parses the command line. The exit status when that ends the run (help is
// a success, every other parse failure a usage error), else nothing.
std::optional<int> parse(CLI::App& app, int argc, char** argv, tool::Globals& g) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    g.json = json_asked(argc, argv);
    // A word that names no subcommand is said to be one, rather than leaving
    // the user with "a subcommand is required".
    std::vector<std::string> extra = app.remaining();
    if (app.get_subcommands().empty() && !extra.empty() && extra[0].rfind('-', 0) != 0) {
      return tool::fail(g, tool::kExitUsage, "usage",
                        "Unknown subcommand: " + extra[0] +
                            (g.json ? "" : "\nRun with --help for more information."));
    }
    if (e.get_exit_code() != 0 && g.json) return tool::fail(g, tool::kExitUsage, "usage", e.what());
    int code = app.exit(e);
    return code == 0 ? tool::kExitOk : tool::kExitUsage;
  }
  return std::nullopt;
}

// A malformed server address is a usage error, found before any name is
// looked up: the ones given with --server, else the ones of $TLM_SERVERS.
std::optional<int> check_servers(const tool::Globals& g) {
  std::vector<std::string> items = g.servers;
  std::string source = "--server";
  const char* env = std::getenv("TLM_SERVERS");
  if (items.empty() && env != nullptr) {
    items = {env};
    source = "TLM_SERVERS";
  }
  std::string bad = tlm::malformed_server(items);
  if (bad.empty()) return std::nullopt;
  return tool::fail(g, tool::kExitUsage, "usage",
                    source + ": bad server address \"" + bad +
                        "\": give HOST or HOST:PORT with a port 1 to 65535");
}

// The row of the subcommand the command line named, or nullptr.
const Command* chosen(const std::vector<CLI::App*>& subs) {
  for (size_t i = 0; i < subs.size() && i < kCommandCount; ++i)
    if (subs[i]->parsed()) return &kCommands[i];
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Declare the command line: the global options, then the subcommands.
  CLI::App app{kAbout, "tlm"};
  Args args;
  declare_globals(app, args.g);
  std::vector<CLI::App*> subs = declare_commands(app, args);
  // 2. Parse it; help and a bad command line end here.
  if (std::optional<int> done = parse(app, argc, argv, args.g)) return *done;
  if (std::optional<int> bad = check_servers(args.g)) return *bad;
  // 3. Pick the subcommand it names.
  const Command* command = chosen(subs);
  if (command == nullptr) return tool::kExitUsage;
  // 4. Run it: its result is the exit status.
  return command->run(args);
}
