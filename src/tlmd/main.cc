// Process entry of the licence server.
#include <unistd.h>

#include <cstdio>

#include "tlmd/tlmd.h"

int main() {
  int status = tlmd::process_entry();
  // The server thread is still in its loop: end without tearing down the
  // records it is using.
  std::fflush(nullptr);
  _exit(status & 0xff);
}
