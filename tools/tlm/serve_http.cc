// tlm serve's HTTP front and its credentials (serve_http.h).

#include "serve_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <thread>

namespace tlmd::tool {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After its answer a connection is read a little longer, and what comes is
// dropped: closing on unread bytes would reset the connection, and the
// client could lose the answer.
constexpr auto kDrainTime = milliseconds(1000);
// The answers of the front itself are short: a client gets this long to
// take one.
constexpr auto kShortWrite = milliseconds(1000);
// accept() out of descriptors or memory: the next try after this.
constexpr auto kAcceptPause = milliseconds(100);
constexpr int kAcceptBurst = 64;  // connections taken per wake-up at most

enum class Stage {
  kHandshake,  // TLS handshake
  kReading,    // the request
  kWorking,    // with a worker, or waiting for one
  kWriting,    // the answer
  kDraining,   // answered; what the client still sends is dropped
};

struct Conn {
  int fd = -1;
  std::string peer;  // the client's address, the key of its count
  int peer_port = 0;
  std::string local;
  int local_port = 0;
  SSL* ssl = nullptr;
  Stage stage = Stage::kReading;
  short events = POLLIN;  // what the connection waits for
  Clock::time_point deadline;
  std::string in;    // the request so far
  size_t whole = 0;  // the request's length once its headers are in
  std::string out;   // the answer
  size_t sent = 0;
};

// A request read whole, for a worker.
struct Job {
  int fd = -1;
  Clock::time_point queued;
  std::string request;
  std::string peer, local;
  int peer_port = 0, local_port = 0;
};

// A worker's answer, for the front thread.
struct Done {
  int fd = -1;
  std::string answer;
};

// The request a worker runs, read from memory, and the answer it writes,
// kept in memory for the front thread to send.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(const Job& job) : job_(job) {}
  bool is_readable() const override { return at_ < job_.request.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, job_.request.size() - at_);
    std::memcpy(ptr, job_.request.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = job_.peer;
    port = job_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = job_.local;
    port = job_.local_port;
  }
  // No socket: the request is read whole already.
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string out;

 private:
  const Job& job_;
  size_t at_ = 0;
};

std::string ssl_error_text() {
  std::string text;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += (text.empty() ? "" : "; ") + std::string(buf);
  }
  return text.empty() ? "no reason given" : text;
}

// The numeric address and port of sa; an IPv4 address mapped into IPv6 as
// the IPv4 one, so that a client counts once however it came.
void address_text(const sockaddr_storage& sa, std::string* ip, int* port) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    *port = ntohs(in.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    *port = ntohs(in6.sin6_port);
  }
  *ip = buf;
}

bool is_loopback(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr) >> 24) == 127;
  if (sa.ss_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

const char* reason_text(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
  }
  return "Error";
}

// An answer of the front itself, with the routes' headers; a 503 says
// when to ask again.
std::string front_answer(const httplib::Headers& headers, int status, const std::string& body) {
  std::string a = "HTTP/1.1 " + std::to_string(status) + " " + reason_text(status) + "\r\n";
  a += "Content-Type: text/plain; charset=utf-8\r\n";
  a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  a += "Connection: close\r\n";
  if (status == 503) a += "Retry-After: 1\r\n";
  for (const auto& [name, value] : headers) a += name + ": " + value + "\r\n";
  return a + "\r\n" + body;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") + 1 - b);
}

// What the bytes read so far make: status 0 and whole 0, more to wait for;
// status 0 and whole, a request of that many bytes (request line, headers
// and the body that Content-Length gives); else the status of the fault.
struct Framing {
  int status = 0;
  size_t whole = 0;
};

Framing framing(const std::string& in, const HttpLimits& l) {
  size_t end = in.find("\r\n\r\n"), skip = 4;
  size_t bare = in.find("\n\n");
  if (bare < end) end = bare, skip = 2;
  if (end == std::string::npos) return {in.size() > l.max_header_bytes ? 431 : 0, 0};
  if (end + skip > l.max_header_bytes) return {431, 0};
  size_t length = 0;
  bool has_length = false;
  std::istringstream lines(in.substr(0, end));
  std::string line;
  std::getline(lines, line);  // the request line
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(trimmed(line.substr(0, colon)));
    std::string value = trimmed(line.substr(colon + 1));
    // No route takes a body in pieces.
    if (name == "transfer-encoding") return {501, 0};
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos)
      return {400, 0};
    size_t n = std::stoull(value);
    if (has_length && n != length) return {400, 0};
    has_length = true;
    length = n;
  }
  if (length > l.max_body_bytes) return {413, 0};
  return {0, end + skip + length};
}

}  // namespace

struct HttpFront {
  HttpLimits limits;
  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd: an answer is ready, or stop
  int port = 0;
  bool loopback = false;
  SSL_CTX* tls = nullptr;
  std::atomic<bool> stopping{false};
  httplib::Headers headers;  // on the front's own answers

  // The front thread's alone.
  std::map<int, std::unique_ptr<Conn>> conns;
  std::map<std::string, size_t> per_client;  // open connections per address
  Clock::time_point accept_paused_until{};

  // Shared with the workers, under mu.
  std::mutex mu;
  std::condition_variable work;
  std::deque<Job> jobs;  // oldest first
  std::vector<Done> done;
  bool workers_stop = false;

  ~HttpFront() {
    for (auto& [fd, c] : conns) {
      if (c->ssl != nullptr) SSL_free(c->ssl);
      close(fd);
    }
    if (listen_fd >= 0) close(listen_fd);
    if (wake_fd >= 0) close(wake_fd);
    if (tls != nullptr) SSL_CTX_free(tls);
  }
};

void HttpFrontDelete::operator()(HttpFront* f) const { delete f; }

namespace {

void wake(HttpFront& f) {
  uint64_t one = 1;
  ssize_t n = write(f.wake_fd, &one, sizeof one);
  (void)n;  // a full counter wakes the front as well
}

void close_conn(HttpFront& f, int fd) {
  auto it = f.conns.find(fd);
  if (it == f.conns.end()) return;
  Conn& c = *it->second;
  if (c.ssl != nullptr) SSL_free(c.ssl);
  close(fd);
  auto count = f.per_client.find(c.peer);
  if (count != f.per_client.end() && --count->second == 0) f.per_client.erase(count);
  f.conns.erase(it);
}

// The outcome of one read or write: bytes moved, 0 when the connection
// must wait (c.events says for what), -1 when it ended or failed.
ssize_t tls_outcome(Conn& c, int r) {
  if (r > 0) return r;
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_READ:
      c.events = POLLIN;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      c.events = POLLOUT;
      return 0;
  }
  ERR_clear_error();
  return -1;
}

ssize_t conn_read(Conn& c, char* buf, size_t size) {
  if (c.ssl != nullptr) return tls_outcome(c, SSL_read(c.ssl, buf, static_cast<int>(size)));
  ssize_t n = recv(c.fd, buf, size, 0);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    c.events = POLLIN;
    return 0;
  }
  return -1;
}

ssize_t conn_write(Conn& c, const char* p, size_t size) {
  if (c.ssl != nullptr) return tls_outcome(c, SSL_write(c.ssl, p, static_cast<int>(size)));
  ssize_t n = send(c.fd, p, size, MSG_NOSIGNAL);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    c.events = POLLOUT;
    return 0;
  }
  return -1;
}

// The answer is sent: our side ends, and what the client still sends is
// dropped until it closes or kDrainTime passes.
void finish(HttpFront& f, Conn& c) {
  if (c.ssl != nullptr) {
    SSL_shutdown(c.ssl);  // close_notify, if it fits; the reply is not waited for
    ERR_clear_error();
  }
  shutdown(c.fd, SHUT_WR);
  c.stage = Stage::kDraining;
  c.events = POLLIN;
  c.deadline = Clock::now() + kDrainTime;
  (void)f;
}

void write_some(HttpFront& f, Conn& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = conn_write(c, c.out.data() + c.sent, c.out.size() - c.sent);
    if (n == 0) return;
    if (n < 0) return close_conn(f, c.fd);
    c.sent += static_cast<size_t>(n);
  }
  finish(f, c);
}

// Sends answer on c, within limit.
void start_answer(HttpFront& f, Conn& c, std::string answer, Clock::duration limit) {
  c.out = std::move(answer);
  c.sent = 0;
  c.in.clear();
  c.in.shrink_to_fit();
  c.stage = Stage::kWriting;
  c.events = POLLOUT;
  c.deadline = Clock::now() + limit;
  write_some(f, c);
}

void answer_fault(HttpFront& f, Conn& c, int status, const std::string& body) {
  start_answer(f, c, front_answer(f.headers, status, body), kShortWrite);
}

// The whole request is in: to a worker, or a 503 at once when too many
// wait for one.
void dispatch(HttpFront& f, Conn& c) {
  Job job{c.fd, Clock::now(), c.in.substr(0, c.whole), c.peer, c.local, c.peer_port, c.local_port};
  {
    std::lock_guard lock(f.mu);
    if (f.jobs.size() < f.limits.queue_max) {
      f.jobs.push_back(std::move(job));
      c.stage = Stage::kWorking;
      c.in.clear();
      c.in.shrink_to_fit();
    }
  }
  if (c.stage == Stage::kWorking)
    f.work.notify_one();
  else
    answer_fault(f, c, 503, "busy: ask again in a second\n");
}

void read_some(HttpFront& f, Conn& c) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = conn_read(c, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) return close_conn(f, c.fd);
    c.in.append(buf, static_cast<size_t>(n));
    if (c.whole == 0) {
      Framing fr = framing(c.in, f.limits);
      if (fr.status != 0) return answer_fault(f, c, fr.status, "request not served\n");
      c.whole = fr.whole;
    }
    if (c.whole != 0 && c.in.size() >= c.whole) return dispatch(f, c);
  }
}

// Reads and drops what came, a few buffers a step so that a client that
// floods does not keep the front from the others.
void drain(HttpFront& f, Conn& c) {
  char buf[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    return close_conn(f, c.fd);
  }
}

void handshake(HttpFront& f, Conn& c) {
  ssize_t r = tls_outcome(c, SSL_do_handshake(c.ssl));
  if (r < 0) return close_conn(f, c.fd);
  if (r == 0) return;
  c.stage = Stage::kReading;
  c.events = POLLIN;
  read_some(f, c);
}

// One step of the connection on fd, which poll says can go on.
void step(HttpFront& f, int fd) {
  auto it = f.conns.find(fd);
  if (it == f.conns.end()) return;
  Conn& c = *it->second;
  switch (c.stage) {
    case Stage::kHandshake:
      return handshake(f, c);
    case Stage::kReading:
      return read_some(f, c);
    case Stage::kWriting:
      return write_some(f, c);
    case Stage::kDraining:
      return drain(f, c);
    case Stage::kWorking:
      return;
  }
}

// A connection over a cap: a 503 if it fits in the socket at once (not on
// TLS, where it would take a handshake), then closed.
void refuse(HttpFront& f, int fd) {
  if (f.tls == nullptr) {
    std::string a = front_answer(f.headers, 503, "too many connections: ask again later\n");
    ssize_t n = send(fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    shutdown(fd, SHUT_WR);
    // A request already here is read, so that closing does not reset the
    // connection before the client has read the answer.
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  close(fd);
}

void accept_some(HttpFront& f) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd =
        accept4(f.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: the others' connections end meanwhile.
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        f.accept_paused_until = Clock::now() + kAcceptPause;
      return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    address_text(sa, &c->peer, &c->peer_port);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
      address_text(local, &c->local, &c->local_port);
    auto count = f.per_client.find(c->peer);
    if (f.conns.size() >= f.limits.max_connections ||
        (count != f.per_client.end() && count->second >= f.limits.max_per_client)) {
      refuse(f, fd);
      continue;
    }
    ++f.per_client[c->peer];
    c->deadline = Clock::now() + milliseconds(f.limits.read_ms);
    if (f.tls != nullptr) {
      c->ssl = SSL_new(f.tls);
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
        ERR_clear_error();
        f.conns[fd] = std::move(c);
        close_conn(f, fd);
        continue;
      }
      SSL_set_accept_state(c->ssl);
      c->stage = Stage::kHandshake;
    }
    f.conns[fd] = std::move(c);
  }
}

// The workers' answers, to be sent.
void take_done(HttpFront& f) {
  uint64_t n = 0;
  ssize_t r = read(f.wake_fd, &n, sizeof n);
  (void)r;
  std::vector<Done> done;
  {
    std::lock_guard lock(f.mu);
    done.swap(f.done);
  }
  for (Done& d : done) {
    auto it = f.conns.find(d.fd);
    if (it == f.conns.end() || it->second->stage != Stage::kWorking) continue;
    if (d.answer.empty()) {
      close_conn(f, d.fd);
      continue;
    }
    start_answer(f, *it->second, std::move(d.answer), milliseconds(f.limits.write_ms));
  }
}

// Connections past their deadline, and requests that waited too long for a
// worker.
void expire(HttpFront& f) {
  Clock::time_point now = Clock::now();
  std::vector<int> late;
  for (auto& [fd, c] : f.conns)
    if (c->stage != Stage::kWorking && c->deadline <= now) late.push_back(fd);
  for (int fd : late) {
    auto it = f.conns.find(fd);
    if (it == f.conns.end()) continue;
    Conn& c = *it->second;
    // A request that did not come whole in time is told so; on TLS only
    // once the handshake is done.
    if (c.stage == Stage::kReading)
      answer_fault(f, c, 408, "the request did not come whole in time\n");
    else
      close_conn(f, fd);
  }
  std::vector<int> waited;
  {
    std::lock_guard lock(f.mu);
    auto limit = milliseconds(f.limits.queue_wait_ms);
    while (!f.jobs.empty() && f.jobs.front().queued + limit <= now) {
      waited.push_back(f.jobs.front().fd);
      f.jobs.pop_front();
    }
  }
  for (int fd : waited) {
    auto it = f.conns.find(fd);
    if (it != f.conns.end()) answer_fault(f, *it->second, 503, "busy: ask again in a second\n");
  }
}

void worker_loop(HttpFront& f, HttpRoutes& routes) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(f.mu);
      f.work.wait(lock, [&] { return f.workers_stop || !f.jobs.empty(); });
      if (f.workers_stop) return;
      job = std::move(f.jobs.front());
      f.jobs.pop_front();
    }
    Done d{job.fd, {}};
    try {
      MemoryStream s(job);
      routes.answer(s);
      d.answer = std::move(s.out);
    } catch (...) {
      d.answer = front_answer(f.headers, 500, "request not served\n");
    }
    {
      std::lock_guard lock(f.mu);
      f.done.push_back(std::move(d));
    }
    wake(f);
  }
}

int ms_until(Clock::time_point t) {
  auto d = std::chrono::duration_cast<milliseconds>(t - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(d, 0, 1000));
}

}  // namespace

HttpFrontPtr http_bind(const std::string& host, int port, const HttpLimits& limits,
                       std::string* error) {
  HttpFrontPtr f(new HttpFront);
  f->limits = limits;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) {
    *error = gai_strerror(gai);
    return nullptr;
  }
  *error = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR alone, not SO_REUSEPORT: a second tlm serve on the same
    // port must fail to bind rather than share it.
    int yes = 1, no = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
      f->listen_fd = fd;
      break;
    }
    *error = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(found);
  if (f->listen_fd < 0) return nullptr;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(f->listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string ip;
  address_text(sa, &ip, &f->port);
  f->loopback = is_loopback(sa);
  f->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (f->wake_fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return f;
}

bool http_use_tls(HttpFront& f, const std::string& cert_file, const std::string& key_file,
                  std::string* error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *error = "TLS: " + ssl_error_text();
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Writes go out in pieces as the socket takes them.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    *error = "certificate " + cert_file + ": " + ssl_error_text();
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    bool other = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    *error = "private key " + key_file +
             (other ? " is not the key of certificate " + cert_file : std::string()) + ": " +
             ssl_error_text();
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = "private key " + key_file + " is not the key of certificate " + cert_file + ": " +
             ssl_error_text();
  } else {
    if (f.tls != nullptr) SSL_CTX_free(f.tls);
    f.tls = ctx;
    return true;
  }
  SSL_CTX_free(ctx);
  return false;
}

int http_port(const HttpFront& f) { return f.port; }
bool http_loopback(const HttpFront& f) { return f.loopback; }

void http_stop(HttpFront& f) {
  f.stopping = true;
  wake(f);
}

bool http_run(HttpFront& f, HttpRoutes& routes) {
  signal(SIGPIPE, SIG_IGN);
  f.headers = routes.headers();
  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, f.limits.workers); ++i)
    workers.emplace_back(worker_loop, std::ref(f), std::ref(routes));
  bool ok = true;
  std::vector<pollfd> fds;
  while (!f.stopping) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    bool listening = now >= f.accept_paused_until;
    if (!listening) next = std::min(next, f.accept_paused_until);
    fds.clear();
    fds.push_back({f.wake_fd, POLLIN, 0});
    fds.push_back({listening ? f.listen_fd : -1, POLLIN, 0});
    for (auto& [fd, c] : f.conns) {
      if (c->stage == Stage::kWorking) continue;
      fds.push_back({fd, c->events, 0});
      next = std::min(next, c->deadline);
    }
    {
      std::lock_guard lock(f.mu);
      if (!f.jobs.empty())
        next = std::min(next, f.jobs.front().queued + milliseconds(f.limits.queue_wait_ms));
    }
    int n = poll(fds.data(), fds.size(), ms_until(next));
    if (n < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    if (n > 0) {
      if (fds[0].revents != 0) take_done(f);
      if (fds[1].revents & (POLLERR | POLLNVAL)) {
        ok = false;
        break;
      }
      if (fds[1].revents & POLLIN) accept_some(f);
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents != 0) step(f, fds[i].fd);
    }
    expire(f);
  }
  {
    std::lock_guard lock(f.mu);
    f.workers_stop = true;
    f.jobs.clear();
  }
  f.work.notify_all();
  for (std::thread& t : workers) t.join();
  while (!f.conns.empty()) close_conn(f, f.conns.begin()->first);
  return ok;
}

// The credentials.

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::array<unsigned char, 32> digest(const std::string& text, const unsigned char* key,
                                     size_t key_len) {
  std::array<unsigned char, 32> d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), key, key_len);
  return d;
}

// A crypto_pwhash_str string, by its form.
bool password_hash_form(const std::string& h) {
  return (h.rfind("$argon2id$", 0) == 0 || h.rfind("$argon2i$", 0) == 0) &&
         h.size() < crypto_pwhash_STRBYTES && h.find_first_of(" \t") == std::string::npos;
}

// A user name of basic auth: no colon (it ends the name), nothing an auth
// file line could not hold.
bool user_name_form(const std::string& u) {
  if (u.empty()) return false;
  for (unsigned char ch : u)
    if (ch <= ' ' || ch == ':' || ch == '#' || ch == 0x7f) return false;
  return true;
}

// The bearer token's characters (RFC 6750's b64token).
bool token_form(const std::string& t) {
  size_t end = t.find_last_not_of('=');
  if (end == std::string::npos) return false;
  for (size_t i = 0; i <= end; ++i) {
    unsigned char ch = static_cast<unsigned char>(t[i]);
    if (!std::isalnum(ch) && std::strchr("-._~+/", ch) == nullptr) return false;
  }
  return true;
}

constexpr size_t kMinTokenChars = 16;
constexpr int kHashingAtOnce = 2;
constexpr size_t kGoodMax = 1024;

}  // namespace

bool parse_auth_text(const std::string& text, AuthFile* out, std::string* error) {
  if (!sodium_ready()) {
    *error = "libsodium cannot start";
    return false;
  }
  AuthFile file;
  std::istringstream lines(text);
  int n = 0;
  // The messages name the line, never what it holds: it may be a secret.
  for (std::string line; std::getline(lines, line);) {
    ++n;
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    size_t space = line.find_first_of(" \t");
    std::string kind = lower(line.substr(0, space));
    std::string value = space == std::string::npos ? "" : trimmed(line.substr(space));
    std::string at = "line " + std::to_string(n) + ": ";
    if (kind != "bearer" && kind != "basic") {
      *error = at + "give bearer TOKEN or basic USER:HASH";
      return false;
    }
    if (value.find_first_of(" \t") != std::string::npos) {
      *error = at + "one value after " + kind + ", with no space in it";
      return false;
    }
    if (kind == "bearer") {
      if (value.size() < kMinTokenChars || !token_form(value)) {
        *error = at + "a bearer token is at least " + std::to_string(kMinTokenChars) +
                 " characters of letters, digits and -._~+/ (openssl rand -hex 32 makes one)";
        return false;
      }
      file.tokens.push_back(digest(value, nullptr, 0));
    } else if (kind == "basic") {
      size_t colon = value.find(':');
      std::string user = value.substr(0, colon);
      std::string hash = colon == std::string::npos ? "" : value.substr(colon + 1);
      if (!user_name_form(user) || !password_hash_form(hash)) {
        *error = at + "give basic USER:HASH, the line tlm serve --hash-password USER prints";
        return false;
      }
      for (const AuthUser& u : file.users) {
        if (u.user == user) {
          *error = at + "user " + user + " given twice";
          return false;
        }
      }
      file.users.push_back({user, hash});
    }
  }
  if (file.tokens.empty() && file.users.empty()) {
    *error = "no credentials in it: give lines bearer TOKEN or basic USER:HASH";
    return false;
  }
  *out = std::move(file);
  return true;
}

bool read_auth_file(const std::string& path, AuthFile* out, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *error = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    ok = false;
  } else if ((st.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = path + ": others may read or change it (mode " + mode +
             "); it holds secrets: chmod o-rwx,g-w " + path;
    ok = false;
  } else if (st.st_size > 1024 * 1024) {
    *error = path + ": larger than 1 MiB";
    ok = false;
  } else {
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        *error = path + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (ok && !parse_auth_text(text, out, error)) {
    *error = path + ": " + *error;
    ok = false;
  }
  sodium_memzero(text.data(), text.size());
  return ok;
}

void auth_init(AuthCheck& c, AuthFile file) {
  sodium_ready();
  c.file = std::move(file);
  randombytes_buf(c.key.data(), c.key.size());
  c.good.clear();
}

AuthResult auth_check(AuthCheck& c, const std::string& authorization) {
  size_t space = authorization.find(' ');
  if (space == std::string::npos) return AuthResult::kDenied;
  std::string scheme = lower(authorization.substr(0, space));
  std::string value = trimmed(authorization.substr(space + 1));
  if (scheme == "bearer" && !c.file.tokens.empty()) {
    std::array<unsigned char, 32> d = digest(value, nullptr, 0);
    // Every token is compared, each in constant time.
    int match = 0;
    for (const auto& t : c.file.tokens) match |= sodium_memcmp(t.data(), d.data(), d.size()) == 0;
    return match != 0 ? AuthResult::kOk : AuthResult::kDenied;
  }
  if (scheme != "basic" || c.file.users.empty()) return AuthResult::kDenied;
  std::string pair(value.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(pair.data()), pair.size(), value.data(),
                        value.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return AuthResult::kDenied;
  pair.resize(len);
  size_t colon = pair.find(':');
  AuthResult result = AuthResult::kDenied;
  if (colon != std::string::npos) {
    std::array<unsigned char, 32> d = digest(pair, c.key.data(), c.key.size());
    std::string user = pair.substr(0, colon);
    bool known = false;
    {
      std::lock_guard lock(c.mu);
      known = c.good.count(d) != 0;
      if (!known && c.hashing >= kHashingAtOnce) result = AuthResult::kBusy;
      if (!known && result != AuthResult::kBusy) ++c.hashing;
    }
    if (known) {
      result = AuthResult::kOk;
    } else if (result != AuthResult::kBusy) {
      // An unknown user is checked against another's hash, so that the
      // answer takes as long as for a known one.
      const AuthUser* u = &c.file.users.front();
      bool found = false;
      for (const AuthUser& one : c.file.users)
        if (one.user == user) u = &one, found = true;
      bool ok = crypto_pwhash_str_verify(u->hash.c_str(), pair.data() + colon + 1,
                                         pair.size() - colon - 1) == 0 &&
                found;
      std::lock_guard lock(c.mu);
      --c.hashing;
      if (ok) {
        if (c.good.size() >= kGoodMax) c.good.clear();
        c.good.insert(d);
        result = AuthResult::kOk;
      }
    }
  }
  sodium_memzero(pair.data(), pair.size());
  return result;
}

std::vector<std::string> auth_challenges(const AuthFile& f) {
  std::vector<std::string> out;
  if (!f.tokens.empty()) out.push_back("Bearer realm=\"tlm serve\"");
  if (!f.users.empty()) out.push_back("Basic realm=\"tlm serve\", charset=\"UTF-8\"");
  return out;
}

bool auth_basic_line(const std::string& user, const std::string& password, std::string* line,
                     std::string* error) {
  if (!user_name_form(user)) {
    *error = "a user name of letters, digits and punctuation, with no colon nor #";
    return false;
  }
  if (!sodium_ready()) {
    *error = "libsodium cannot start";
    return false;
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    *error = "cannot hash the password: out of memory";
    return false;
  }
  *line = "basic " + user + ":" + hash;
  return true;
}

}  // namespace tlmd::tool
