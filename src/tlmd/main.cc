// Process entry of the licence server.
#include "tlmd/tlmd.h"

int main() {
  // The server thread is still in its loop: end without tearing down the
  // records it is using.
  tlmd::end_process(tlmd::process_entry());
}
