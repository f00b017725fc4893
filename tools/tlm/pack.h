// tlm pack: the keys that sign pack files, and the signing and checking of
// a pack file, all on local files; no server is asked. The signature's form
// and its check are the server's own (catalogue/packsig.h).
#pragma once

#include <string>

#include "tool.h"

namespace CLI {
class App;
}

namespace tlmd::tool {

// What `tlm pack ...` was given.
struct PackArgs {
  std::string secret_key;  // keygen: the secret key to make; sign: --key
  std::string public_key;  // keygen: the public key to make; verify: --key
  std::string file;        // sign, verify: the pack file
  CLI::App* keygen = nullptr;
  CLI::App* sign = nullptr;
  CLI::App* verify = nullptr;
};

// Declares keygen, sign and verify as subcommands of sub ("pack").
void pack_arguments(CLI::App& sub, PackArgs& a);
// Runs the one of them the command line named; the exit status.
int cmd_pack(const Globals& g, const PackArgs& a);

}  // namespace tlmd::tool
