// tlm: the command line of the licence server's users and administrators.
// Parses the arguments and runs one subcommand; the exit status says how it
// went (0 done, 1 refused, 2 bad command line, 3 no server answered).

#include <CLI/CLI.hpp>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tool.h"

namespace {

using tlmd::tool::Globals;

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  namespace tool = tlmd::tool;
  CLI::App app{
      "tlm: look at a licence server's features and holders, check tokens out, and "
      "administer the server.\nExit status: 0 done, 1 refused or not available, "
      "2 bad command line, 3 no server answered.",
      "tlm"};
  app.require_subcommand(1);
  // Global options may follow the subcommand too: "tlm status --json".
  app.fallthrough();

  Globals g;
  app.add_option("--server", g.servers,
                 "Server to ask, HOST or HOST:PORT; repeat it or give a comma list to try "
                 "several in turn (default: $TLM_SERVERS, else localhost)")
      ->delimiter(',')
      ->allow_extra_args(false)  // one value a time: the next word is the subcommand
      ->type_name("HOST[:PORT]");
  app.add_option("--timeout", g.timeout_ms, "Milliseconds to wait for each reply (default 1000)")
      ->check(CLI::Range(1, 600000))
      ->type_name("MS");
  app.add_flag("--json", g.json,
               "Print status, users and where as JSON; unlimited counts are null");

  std::string feature;
  auto* status = app.add_subcommand(
      "status", "Features and their packs: licenses (U = unlimited), reserved, in use, soft limit");
  status->add_option("FEATURE", feature, "Only this feature");

  auto* users = app.add_subcommand("users", "Who holds tokens of a feature");
  users->add_option("FEATURE", feature, "The feature")->required();

  tool::CheckoutArgs co;
  auto* checkout = app.add_subcommand(
      "checkout", "Check tokens out and keep them until SIGINT or SIGTERM, then give them back");
  checkout->add_option("FEATURE", co.feature, "The feature")->required();
  checkout->add_option("--tokens", co.tokens, "Tokens to take (default 1)")
      ->check(CLI::Range(1, 268435454))
      ->type_name("N");
  checkout->add_flag("--queue", co.queue, "Wait in the feature's queue until a token is free");
  checkout->add_flag("--shared", co.shared, "Take a shared slot");
  checkout
      ->add_option("--hold", co.hold_secs,
                   "On exit leave the tokens held for this user for SECONDS instead of checking "
                   "them in")
      ->check(CLI::Range(1L, 0x7fffffffL))
      ->type_name("SECONDS");

  auto* where = app.add_subcommand(
      "where", "The answering server: name, master, availability, initialization, peers");
  where->add_option("FEATURE", feature, "Availability of this feature");

  auto* dump = app.add_subcommand("dump", "Write the server's whole state into its log");
  std::vector<std::string> words;
  auto* log = app.add_subcommand("log", "Write a line into the server's log");
  log->add_option("TEXT", words, "The text (several words are joined by blanks)")->required();
  int level = 0;
  auto* verbosity = app.add_subcommand("verbosity", "Show the server's message level, or set it");
  auto* level_opt =
      verbosity->add_option("N", level, "The new level, 1 to 9")->check(CLI::Range(1, 9));
  auto* zerolog = app.add_subcommand("zerolog", "Move the server's log aside and start a new one");
  auto* shutdown = app.add_subcommand("shutdown", "Stop the server");
  auto* release = app.add_subcommand("release", "Print the server's release");

  std::string name, text;
  auto* get = app.add_subcommand("get", "Print a data file kept by the server");
  get->add_option("NAME", name, "The data file")->required();
  auto* put = app.add_subcommand("put", "Store a data file on the server");
  put->add_option("NAME", name, "The data file")->required();
  auto* text_opt = put->add_option("TEXT", text, "The text; - or none reads standard input");
  auto* rm = app.add_subcommand("rm", "Remove a data file from the server");
  rm->add_option("NAME", name, "The data file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is a success; every other parse failure is a usage error. A word
    // that names no subcommand is said to be one, rather than leaving the
    // user with "a subcommand is required".
    std::vector<std::string> extra = app.remaining();
    if (app.get_subcommands().empty() && !extra.empty() && extra[0].rfind('-', 0) != 0) {
      std::cerr << "Unknown subcommand: " << extra[0]
                << "\nRun with --help for more information.\n";
      return tool::kExitUsage;
    }
    int code = app.exit(e);
    return code == 0 ? tool::kExitOk : tool::kExitUsage;
  }

  if (status->parsed()) return tool::cmd_status(g, feature);
  if (users->parsed()) return tool::cmd_users(g, feature);
  if (checkout->parsed()) return tool::cmd_checkout(g, co);
  if (where->parsed()) return tool::cmd_where(g, feature);
  if (dump->parsed()) return tool::cmd_dump(g);
  if (log->parsed()) return tool::cmd_log(g, joined(words));
  if (verbosity->parsed()) return tool::cmd_verbosity(g, level_opt->count() > 0 ? &level : nullptr);
  if (zerolog->parsed()) return tool::cmd_zerolog(g);
  if (shutdown->parsed()) return tool::cmd_shutdown(g);
  if (release->parsed()) return tool::cmd_release(g);
  if (get->parsed()) return tool::cmd_get(g, name);
  if (rm->parsed()) return tool::cmd_rm(g, name);
  if (put->parsed()) {
    if (text_opt->count() == 0 || text == "-")
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return tool::cmd_put(g, name, text);
  }
  return tool::kExitUsage;
}
