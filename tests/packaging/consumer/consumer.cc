// A program built against an installed libtlm: it includes both installed
// headers and asks a server that is not there, which must end in "no
// answer" (kServerDown) after one try. Exit status 0 when it does.
#include <tlm/tlm.h>
#include <tlm/tlm_c.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer HOST:PORT\n");
    return 2;
  }
  tlm::Options options;
  options.servers = {argv[1]};
  options.timeout_ms = 100;
  options.tries = 1;
  options.keepalive_thread = false;
  tlm::Connection conn(options);
  int rc = conn.open("solver");
  std::printf("%s\n", tlm::status_text(&conn, argv[1], "solver", rc));
  // The C interface names the same status with the same text. Both return
  // a buffer of the calling thread, so the first is copied.
  std::string c_text = tlm_status_text(nullptr, argv[1], "solver", rc);
  if (c_text != tlm::status_text(nullptr, argv[1], "solver", rc)) {
    std::fprintf(stderr, "C and C++ texts differ: %s\n", c_text.c_str());
    return 1;
  }
  return rc == tlm::kServerDown ? 0 : 1;
}
