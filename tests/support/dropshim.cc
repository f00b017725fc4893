// A library preloaded into a server (LD_PRELOAD) that loses some of the
// replication datagrams it sends, as a lossy network would: it wraps
// sendto, sendmsg and sendmmsg, and a datagram to an IPv4 address whose
// request code (byte 4) is '=' is dropped, with the send reported done,
// with the chance in percent that TLMD_DROP_REPLICA_PERCENT says (0 to 100;
// unset or 0: none). When TLMD_DROP_REPLICA_TO holds a dotted address, only
// datagrams to that address are dropped. Everything else goes through.
//
// Which datagrams go is decided by a fixed-seed generator, one draw per
// replication datagram to a chosen address, so that a run loses the same
// ones as the last whenever the server sends the same datagrams in the same
// order. When TLMD_DROP_REPLICA_TRACE names a file, a line is added to it
// at the 1st, 2nd, 4th, 8th... drop with the datagrams dropped and drawn so
// far, so that a test can tell the library was at work, and how much.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kOffCode = 4;
constexpr unsigned char kReplicaCode = '=';
constexpr uint64_t kSeed = 0x7a1d5eedu;

using SendtoFn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
using SendmsgFn = ssize_t (*)(int, const msghdr*, int);
using SendmmsgFn = int (*)(int, mmsghdr*, unsigned int, int);

struct Settings {
  int percent = 0;
  bool one_address = false;
  in_addr_t to = 0;  // network order
};

Settings read_settings() {
  Settings s;
  if (const char* p = std::getenv("TLMD_DROP_REPLICA_PERCENT"); p != nullptr) {
    int v = std::atoi(p);
    s.percent = v < 0 ? 0 : (v > 100 ? 100 : v);
  }
  if (const char* to = std::getenv("TLMD_DROP_REPLICA_TO"); to != nullptr && *to != '\0') {
    in_addr a{};
    // An address that does not parse matches nothing: no drop at all rather
    // than drops to every peer.
    s.one_address = true;
    s.to = inet_pton(AF_INET, to, &a) == 1 ? a.s_addr : INADDR_NONE;
  }
  return s;
}

const Settings& settings() {
  static const Settings s = read_settings();
  return s;
}

std::atomic<uint64_t> draws{0}, drops{0};

// splitmix64 of the draw's number: the same sequence of decisions in every
// run, whichever thread draws.
bool draw_drop(int percent) {
  uint64_t z = kSeed + (draws.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  return static_cast<int>(z % 100) < percent;
}

void count_drop() {
  uint64_t n = drops.fetch_add(1, std::memory_order_relaxed) + 1;
  const char* path = std::getenv("TLMD_DROP_REPLICA_TRACE");
  if ((n & (n - 1)) != 0 || path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[96];
  int len =
      std::snprintf(line, sizeof line, "dropped %llu of %llu\n", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(draws.load()));
  if (len > 0) {
    ssize_t ignored = write(fd, line, static_cast<size_t>(len));
    (void)ignored;
  }
  close(fd);
}

// The first byte at offset off of the gathered iovecs, or -1 when they are
// shorter.
int gathered_byte(const iovec* iov, size_t iovlen, size_t off) {
  for (size_t i = 0; i < iovlen; ++i) {
    if (off < iov[i].iov_len) return static_cast<const unsigned char*>(iov[i].iov_base)[off];
    off -= iov[i].iov_len;
  }
  return -1;
}

size_t gathered_length(const iovec* iov, size_t iovlen) {
  size_t n = 0;
  for (size_t i = 0; i < iovlen; ++i) n += iov[i].iov_len;
  return n;
}

// Whether a datagram with code byte `code` to dest is to be lost.
bool drop(int code, const void* dest, socklen_t dest_len) {
  const Settings& s = settings();
  if (s.percent == 0 || code != kReplicaCode || dest == nullptr || dest_len < sizeof(sockaddr_in))
    return false;
  const auto* in = static_cast<const sockaddr_in*>(dest);
  if (in->sin_family != AF_INET) return false;
  if (s.one_address && in->sin_addr.s_addr != s.to) return false;
  if (!draw_drop(s.percent)) return false;
  count_drop();
  return true;
}

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t sendto(int sock, const void* buf, size_t len, int flags, const sockaddr* dest,
               socklen_t dest_len) {
  static const SendtoFn real = next_symbol<SendtoFn>("sendto");
  int code = len > kOffCode ? static_cast<const unsigned char*>(buf)[kOffCode] : -1;
  if (drop(code, dest, dest_len)) return static_cast<ssize_t>(len);
  return real(sock, buf, len, flags, dest, dest_len);
}

ssize_t sendmsg(int sock, const msghdr* msg, int flags) {
  static const SendmsgFn real = next_symbol<SendmsgFn>("sendmsg");
  if (drop(gathered_byte(msg->msg_iov, msg->msg_iovlen, kOffCode), msg->msg_name, msg->msg_namelen))
    return static_cast<ssize_t>(gathered_length(msg->msg_iov, msg->msg_iovlen));
  return real(sock, msg, flags);
}

// The messages are taken in order: a dropped one counts as sent, each run
// of kept ones goes to the real call, and the count returned is that of
// the messages up to the first the real call did not send, as sendmmsg
// itself answers.
int sendmmsg(int sock, mmsghdr* msgs, unsigned int vlen, int flags) {
  static const SendmmsgFn real = next_symbol<SendmmsgFn>("sendmmsg");
  unsigned int done = 0;
  while (done < vlen) {
    msghdr& h = msgs[done].msg_hdr;
    if (drop(gathered_byte(h.msg_iov, h.msg_iovlen, kOffCode), h.msg_name, h.msg_namelen)) {
      msgs[done].msg_len = static_cast<unsigned int>(gathered_length(h.msg_iov, h.msg_iovlen));
      ++done;
      continue;
    }
    // The run of kept messages that starts here ends before the next one
    // to drop; the decision on that one is made here, once.
    unsigned int end = done + 1;
    bool drop_at_end = false;
    for (; end < vlen; ++end) {
      msghdr& e = msgs[end].msg_hdr;
      if (drop(gathered_byte(e.msg_iov, e.msg_iovlen, kOffCode), e.msg_name, e.msg_namelen)) {
        drop_at_end = true;
        break;
      }
    }
    int rc = real(sock, msgs + done, end - done, flags);
    if (rc < 0) return done > 0 ? static_cast<int>(done) : rc;
    done += static_cast<unsigned int>(rc);
    if (done < end) return static_cast<int>(done);
    if (drop_at_end) {
      msghdr& e = msgs[end].msg_hdr;
      msgs[end].msg_len = static_cast<unsigned int>(gathered_length(e.msg_iov, e.msg_iovlen));
      ++done;
    }
  }
  return static_cast<int>(done);
}

}  // extern "C"
