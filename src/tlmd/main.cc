// Process entry of the licence server: the command line, then the server.
#include <cstdio>
#include <cstring>

#include "tlmd/tlmd.h"
#include "util/server.h"

int main(int argc, char** argv) {
  tlmd::keep_stderr();
  if (argc > 1) {
    const char* arg = argv[1];
    if (argc == 2 && std::strcmp(arg, "--help") == 0) {
      std::fputs(tlmd::kUsage, stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(arg, "--version") == 0) {
      std::printf("tlmd %s\n", tlmd::kRelease);
      return 0;
    }
    if (argc == 2 && std::strcmp(arg, "--check") == 0) return tlmd::run_check();
    bool known = std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "--version") == 0 ||
                 std::strcmp(arg, "--check") == 0;
    const char* bad = known ? argv[2] : arg;
    std::fprintf(stderr, "tlmd: unknown argument \"%s\"\nTry 'tlmd --help'.\n", bad);
    return 2;
  }
  // The server thread is still in its loop: end without tearing down the
  // records it is using.
  tlmd::end_process(tlmd::process_entry());
}
