/*
 * Gives the fuzz targets their process-wide set-up and replaces a few C library functions for
 * everything linked into the program. The scratch directory and the sink socket are each made on
 * first request and then kept in the variables below, so later calls return the same ones. Set-up
 * failures and findings alike end in abort. The replaced resolver answers from loopback_for, and
 * the replaced sleep consults a per-thread flag that a target switches on around the code under
 * test.
 */
#include "fuzz_env.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "alloc/slots.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::fuzz {

namespace {

std::string scratch;
int sink = -1;
int sink_port_number = 0;
// Per thread, so other threads of the process keep sleeping in real time while the target's thread
// has this set.
thread_local bool sleep_moves_clock = false;

void remove_scratch() {
  if (scratch.empty()) return;
  // With an error_code, remove_all reports failure instead of throwing, which an exit handler must
  // not do.
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}

// The stand-in resolver's rule: the names of the fuzz set-up, loopback
// addresses as written, and for any other name an address of
// 127.200.0.0/16 made from the name, so that distinct names are distinct
// peers. 0 when the name does not resolve.
uint32_t loopback_for(const char* name) {
  if (std::strcmp(name, kThisHost) == 0) return 0x7F000009;
  if (std::strcmp(name, "localhost") == 0) return 0x7F000001;
  if (std::strcmp(name, kPeer2) == 0) return 0x7F000006;
  if (std::strcmp(name, kPeer3) == 0) return 0x7F000007;
  if (std::strncmp(name, "nx", 2) == 0 || name[0] == '\0') return 0;
  in_addr a{};
  if (inet_pton(AF_INET, name, &a) == 1) {
    uint32_t host = ntohl(a.s_addr);
    return (host >> 24) == 127 ? host : 0;  // never an address off this machine
  }
  // An FNV-1a hash, wrapping at 32 bits. Its low 16 bits become the last two octets: a hash ending
  // in 0x1234 gives 0x7FC81234, which is 127.200.18.52.
  uint32_t h = 2166136261u;
  for (const char* p = name; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  return 0x7FC80000u | (h & 0xFFFFu);
}

}  // namespace

const std::string& scratch_dir() {
  if (!scratch.empty()) return scratch;
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tlmd-fuzz-XXXXXX";
  // mkdtemp overwrites the X's in place, so templ holds the real name only after this call.
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  scratch = templ;
  std::atexit(remove_scratch);
  return scratch;
}

std::string scratch_path(const std::string& name) { return scratch_dir() + "/" + name; }

void write_bytes(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is checked too, because buffered bytes may reach the file only then.
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

void write_text(const std::string& path, const std::string& text) {
  write_bytes(path, text.data(), text.size());
}

void empty_dir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // unlink does not remove directories, so a subdirectory would stay.
    unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

int sink_socket() {
  if (sink >= 0) return sink;
  sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname reads back which.
  if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("sink socket");
    std::abort();
  }
  sink_port_number = ntohs(addr.sin_port);
  return sink;
}

int sink_port() {
  // The number is 0 until the socket has been bound.
  sink_socket();
  return sink_port_number;
}

void fresh_log(const std::string& path, int verbosity) {
  logging::log_init();
  server.log_file = path;
  // This overwrites the server's level, so a caller wanting another one afterwards must set it
  // after this call.
  server.verbosity = verbosity;
  if (!logging::log_open("w")) finding("Set-up", "the log cannot be opened: " + path);
}

void finding(const char* kind, const std::string& text) {
  std::fprintf(stderr, "\n==tlmd-fuzz== %s: %s\n", kind, text.c_str());
  std::fflush(stderr);
  // abort runs no exit handlers, so the scratch directory and its log remain for inspection.
  std::abort();
}

void check_bookkeeping(const char* after) {
  std::string faults = alloc::bookkeeping_faults();
  if (!faults.empty()) finding("Bookkeeping fault", std::string(after) + ": " + faults);
}

void set_sleep_moves_clock(bool on) { sleep_moves_clock = on; }

}  // namespace tlmd::fuzz

// The stand-ins. Defined in the program, they take the place of the C
// library's functions for every caller in the process.

extern "C" int getaddrinfo(const char* node, const char* /*service*/, const addrinfo* hints,
                           addrinfo** res) {
  if (node == nullptr || res == nullptr) return EAI_NONAME;
  if (hints != nullptr && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET)
    return EAI_FAMILY;
  uint32_t host = tlmd::fuzz::loopback_for(node);
  if (host == 0) return EAI_NONAME;
  struct Block {
    // info comes first, so the pointer handed out is also the start of the allocation, and
    // freeaddrinfo releases both parts with one free.
    addrinfo info;
    sockaddr_in addr;
  };
  // Zeroed memory leaves ai_next null, a list of one entry, and the port 0, as the service
  // argument is ignored.
  Block* b = static_cast<Block*>(std::calloc(1, sizeof(Block)));
  if (b == nullptr) return EAI_MEMORY;
  b->addr.sin_family = AF_INET;
  b->addr.sin_addr.s_addr = htonl(host);
  b->info.ai_family = AF_INET;
  b->info.ai_socktype = hints != nullptr ? hints->ai_socktype : SOCK_DGRAM;
  b->info.ai_addrlen = sizeof b->addr;
  b->info.ai_addr = reinterpret_cast<sockaddr*>(&b->addr);
  *res = &b->info;
  return 0;
}

extern "C" void freeaddrinfo(addrinfo* res) noexcept { std::free(res); }

extern "C" void openlog(const char*, int, int) {}
extern "C" void closelog() {}
extern "C" void syslog(int, const char*, ...) {}

extern "C" int nanosleep(const timespec* req, timespec* rem) {
  if (tlmd::fuzz::sleep_moves_clock && req != nullptr) {
    // Whole seconds only, and at least one: 0.2 s moves the clock by 1, 2.5 s by 2.
    tlmd::util::advance_test_clock(std::max<time_t>(1, req->tv_sec));
    return 0;
  }
  // The system call is made directly, since calling nanosleep here would re-enter this function.
  return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}
