#include "net/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log/log.h"
#include "platform/signals.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::net {

namespace {

// Longest host name kept: the packet's host field holds 64 characters.
constexpr size_t kHostNameMax = 64;

// Milliseconds of the monotonic clock: a wall-clock jump must not stretch or
// cut a wait.
long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Asks the system for the host name once; "" when it cannot be had.
void ask_host_name(char* buf, size_t size) {
  buf[0] = '\0';
  if (gethostname(buf, size) != 0) {
    logging::debug_trace(1, "gethostname failed: %s", logging::error_text());
    buf[0] = '\0';
  }
  buf[size - 1] = '\0';  // a cut name need not be terminated
}

// Datagrams the send queue holds before it must be flushed: a batch's
// replies, and some to spare for requests that answer more than once.
constexpr int kQueueMax = 2 * kBatchMax;
// Milliseconds a flush waits for room in a full send buffer before it drops
// a datagram.
constexpr int kSendRoomWaitMs = 10;

// The sends queued for one socket, as sendmmsg takes them. The thread that
// ends the process may flush it while the server thread queues: mu guards
// everything.
struct SendQueue {
  std::mutex mu;
  int sock = -1;  // the socket whose sends are queued; -1: none
  int count = 0;
  Packet_t pkts[kQueueMax];
  sockaddr_in dests[kQueueMax];
  iovec iovs[kQueueMax];
  mmsghdr msgs[kQueueMax];
};

SendQueue send_queue;

// Sends one datagram at once.
void send_now(int sock, const Packet_t* pkt, const sockaddr_in& dest) {
  // A lost reply is repeated by the client; nothing to do but trace it.
  if (sendto(sock, pkt->b, kPacketSize, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) <
      0) {
    logging::debug_trace(1, "sendto failed: %s", logging::error_text());
  }
}

// Waits a little for room in sock's send buffer.
void wait_send_room(int sock) {
  pollfd fd = {sock, POLLOUT, 0};
  poll(&fd, 1, kSendRoomWaitMs);
}

// Sends count datagrams of msgs on sock. sendmmsg takes the datagrams up to
// the first it cannot send and fails only on a first one: that one gets one
// more try after a short wait for room, then it is dropped and the rest go
// on.
void send_all(int sock, mmsghdr* msgs, int count) {
  int sent = 0;
  bool retried = false;
  while (sent < count) {
    int rc = sendmmsg(sock, msgs + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (rc > 0) {
      sent += rc;
      retried = false;
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == ENOBUFS) && !retried) {
      retried = true;
      wait_send_room(sock);
      continue;
    }
    logging::debug_trace(1, "sendto failed: %s", logging::error_text());
    ++sent;
    retried = false;
  }
}

// Sends the queue's datagrams; q.mu is held.
void flush_locked(SendQueue& q) {
  send_all(q.sock, q.msgs, q.count);
  q.count = 0;
}

// Points m at one datagram: pkt's 512 bytes, for dest, through iov.
void point_message(mmsghdr& m, iovec& iov, const Packet_t* pkt, const sockaddr_in* dest) {
  iov = iovec{const_cast<unsigned char*>(pkt->b), kPacketSize};
  msghdr& h = m.msg_hdr;
  h = msghdr{};
  h.msg_name = const_cast<sockaddr_in*>(dest);
  h.msg_namelen = sizeof *dest;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
}

void enqueue_locked(SendQueue& q, const Packet_t* pkt, const sockaddr_in& dest) {
  int i = q.count++;
  q.pkts[i] = *pkt;
  q.dests[i] = dest;
  point_message(q.msgs[i], q.iovs[i], &q.pkts[i], &q.dests[i]);
}

// Fills item from the header recvmmsg filled: the datagram's length, or the
// error of one longer than a packet.
void finish_item(Datagram& item, const mmsghdr& m) {
  item.length = static_cast<int>(m.msg_len);
  item.error = 0;
  // MSG_TRUNC makes msg_len the datagram's real length: a longer one is not
  // a packet of this protocol.
  if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len > static_cast<unsigned>(kPacketSize)) {
    item.error = EMSGSIZE;
    errno = EMSGSIZE;
    logging::debug_trace(1, "recvfrom failed: %s", logging::error_text());
    return;
  }
  std::memset(item.pkt.b + item.length, 0, static_cast<size_t>(kPacketSize - item.length));
}

}  // namespace

int WINsock() { return 0; }

void WINsock_cleanup() {}

int lookup_service_port(const char* service) {
  if (service == nullptr || service[0] == '\0') return 0;
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(service, "udp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return 0;
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

void local_host_name(char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return;
  char name[256];
  ask_host_name(name, sizeof name);
  if (name[0] == '\0') ask_host_name(name, sizeof name);
  size_t width = static_cast<size_t>(out_size - 1);
  util::copy_cut(out, name, width < kHostNameMax ? width : kHostNameMax);
}

bool open_endpoint(char* why, size_t why_size) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    logging::debug_trace(1, "socket failed: %s", logging::error_text());
    std::snprintf(why, why_size, "Could not open socket");
    return false;
  }
  // Kept before the bind so that the fatal exit closes it when the bind fails.
  server.server_socket = sock;

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(server.server_port));
  any.sin_addr.s_addr = htonl(INADDR_ANY);

  // No SO_REUSEADDR: a second server on the same port has to fail here.
  if (bind(sock, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    int bind_errno = errno;
    logging::debug_trace(1, "bind failed: %s", logging::error_text());
    errno = bind_errno;  // the trace may have touched it
    std::snprintf(why, why_size, "%s is already running (%s)", server.progname.c_str(),
                  logging::error_text());
    errno = bind_errno;  // left for the caller to tell why
    return false;
  }
  return true;
}

bool server_answers(int port, int wait_ms) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(static_cast<uint16_t>(port));
  dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A header-only GET_VERBOSITY: a server answers it for its own host.
  Packet_t pkt{};
  pkt.b[kOffVersion] = kVersionCurrent;
  pkt.b[kOffCode] = kGetVerbosity;
  bool answered = false;
  if (sendto(sock, pkt.b, kPacketSize, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) ==
      kPacketSize) {
    const long long deadline = monotonic_ms() + wait_ms;
    for (long long left = wait_ms; !answered && left > 0; left = deadline - monotonic_ms()) {
      pollfd fd = {sock, POLLIN, 0};
      int rc = poll(&fd, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      unsigned char reply[kPacketSize + 1];
      ssize_t got = recv(sock, reply, sizeof reply, MSG_DONTWAIT);
      // Nothing else answers with a datagram of exactly this size; an ICMP
      // refusal shows as an error here.
      if (got < 0 && errno != EAGAIN && errno != EINTR) break;
      answered = got == kPacketSize;
    }
  }
  close(sock);
  return answered;
}

int wait_readable(int sock, int secs) {
  return wait_readable_ms(sock, static_cast<long>(secs) * 1000);
}

int wait_readable_ms(int sock, long ms) {
  if (sock < 0) return -1;
  const long long deadline = monotonic_ms() + static_cast<long long>(ms);
  bool watch_wake = true;
  for (;;) {
    long long left = deadline - monotonic_ms();
    if (left < 0) left = 0;
    if (left > INT_MAX) left = INT_MAX;  // poll's limit; the loop waits out the rest

    pollfd fds[2] = {{sock, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    int wake = watch_wake ? platform::signal_wake_fd() : -1;
    if (wake >= 0) {
      fds[1].fd = wake;
      count = 2;
    }

    int rc = poll(fds, count, static_cast<int>(left));
    if (rc < 0) {
      if (errno != EINTR) {
        logging::debug_trace(1, "poll failed: %s", logging::error_text());
        return rc;
      }
      if (deadline - monotonic_ms() <= 0) return 0;
      continue;
    }
    if (rc == 0) {
      if (deadline - monotonic_ms() > 0) continue;  // a wait longer than poll can take
      return 0;
    }

    if (count == 2 && fds[1].revents != 0) {
      // A termination signal: serving it normally ends the server. A wake
      // for the service's controls ends the wait. A byte whose wake was
      // already served between two batches was drained with the rest; when
      // the pipe is broken, stop watching it so that it cannot keep the
      // wait spinning.
      bool readable = (fds[1].revents & POLLIN) != 0;
      if (readable) platform::signal_serve();
      if (platform::take_wake()) return kWoken;
      if (!readable) watch_wake = false;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      errno = EBADF;
      logging::debug_trace(1, "poll failed: %s", logging::error_text());
      return -1;
    }
    // An error condition counts as readable: the receive reports it.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return 1;
  }
}

int receive_packet(int sock, Packet_t* pkt, sockaddr_in* source) {
  *source = sockaddr_in{};
  socklen_t source_len = sizeof *source;
  ssize_t got = recvfrom(sock, pkt->b, kPacketSize, MSG_TRUNC, reinterpret_cast<sockaddr*>(source),
                         &source_len);
  if (got < 0) {
    logging::debug_trace(1, "recvfrom failed: %s", logging::error_text());
    return -1;
  }
  // MSG_TRUNC reports the datagram's real length: a longer one is not a
  // packet of this protocol.
  if (got > kPacketSize) {
    errno = EMSGSIZE;
    logging::debug_trace(1, "recvfrom failed: %s", logging::error_text());
    return -1;
  }
  return static_cast<int>(got);
}

int receive_batch(int sock, Batch* batch) {
  batch->count = 0;
  batch->next = 0;
  mmsghdr msgs[kBatchMax];
  iovec iovs[kBatchMax];
  for (int i = 0; i < kBatchMax; ++i) {
    Datagram& item = batch->items[i];
    item.source = sockaddr_in{};
    iovs[i] = iovec{item.pkt.b, kPacketSize};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &item.source;
    msgs[i].msg_hdr.msg_namelen = sizeof item.source;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = recvmmsg(sock, msgs, kBatchMax, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    int err = errno;
    logging::debug_trace(1, "recvfrom failed: %s", logging::error_text());
    Datagram& item = batch->items[0];
    item.length = -1;
    item.error = err;
    batch->count = 1;
    return 1;
  }
  for (int i = 0; i < got; ++i) finish_item(batch->items[i], msgs[i]);
  batch->count = got;
  return got;
}

void send_packet(int sock, const Packet_t* pkt, const sockaddr_in& dest) {
  SendQueue& q = send_queue;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (sock >= 0 && sock == q.sock) {
      if (q.count == kQueueMax) flush_locked(q);
      enqueue_locked(q, pkt, dest);
      return;
    }
  }
  send_now(sock, pkt, dest);
}

void send_ahead(int sock, const Packet_t* const* pkts, const sockaddr_in* dests, int count) {
  constexpr int kChunk = 64;
  iovec iovs[kChunk];
  mmsghdr msgs[kChunk];
  for (int done = 0; done < count; done += kChunk) {
    int n = count - done < kChunk ? count - done : kChunk;
    for (int i = 0; i < n; ++i) point_message(msgs[i], iovs[i], pkts[done + i], &dests[done + i]);
    send_all(sock, msgs, n);
  }
}

void queue_sends(int sock) {
  SendQueue& q = send_queue;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.count > 0) flush_locked(q);
    q.sock = sock;
  }
  logging::log_hooks.flush_first = sock >= 0 ? flush_sends : nullptr;
}

void flush_sends() {
  SendQueue& q = send_queue;
  std::lock_guard<std::mutex> lock(q.mu);
  if (q.count > 0) flush_locked(q);
}

int queued_sends() {
  std::lock_guard<std::mutex> lock(send_queue.mu);
  return send_queue.count;
}

void close_socket(int* sock) {
  if (sock == nullptr || *sock < 0) return;
  // What is queued for the socket leaves before it closes; its number may
  // be reused by the next socket opened.
  bool queued;
  {
    std::lock_guard<std::mutex> lock(send_queue.mu);
    queued = send_queue.sock == *sock;
  }
  if (queued) queue_sends(-1);
  close(*sock);
  *sock = -1;
}

}  // namespace tlmd::net
