// tlm serve's HTTP front against raw sockets: slow clients hold no worker
// and are cut at their deadline, the caps and the full queue answer at
// once, requests are framed before a worker sees them, TLS; and the
// credentials of an auth file.

#include "serve_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"

namespace tlmd::tool {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// A connection to 127.0.0.1:port from the loopback address from, so that
// one test can be several clients.
int connect_from(const std::string& from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  // The address is zeroed, so the bind has port 0 and the kernel picks the source port; only the
  // source address is fixed. The same struct is then refilled with the destination. The caller
  // owns the descriptor and closes it.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void send_text(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
  // default end the whole test process.
  ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  (void)n;  // a connection the front has cut takes nothing
}

// What the front sends until it closes the connection, waiting at most
// timeout; *closed says whether it did.
std::string read_all(int fd, milliseconds timeout, bool* closed = nullptr) {
  std::string out;
  // The deadline is fixed once and each poll gets only what is left of it, so a peer that trickles
  // bytes cannot stretch the wait beyond timeout.
  Clock::time_point end = Clock::now() + timeout;
  if (closed != nullptr) *closed = false;
  for (;;) {
    int left =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return out;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative count an error such as a reset; both count as
    // closed. Running out of time returns above instead, with what came so far and *closed still
    // false.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// The status of an answer's first line; 0 for none.
int status_of(const std::string& answer) {
  // "HTTP/1.1 " is 9 characters and the code takes 3 more, hence at least 12: "HTTP/1.1 408 ..."
  // gives "408" from offset 9.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// One request on a connection of its own: the whole answer.
std::string ask(int port, const std::string& request, const std::string& from = "127.0.0.1") {
  int fd = connect_from(from, port);
  send_text(fd, request);
  // This returns early only when the front closes the connection after its answer. A connection
  // kept open would cost the full 5 seconds, and the tests that time ask would fail.
  std::string out = read_all(fd, milliseconds(5000));
  close(fd);
  return out;
}

// The blank line at the end completes the request, so one send is enough and no body is expected.
const char kGet[] = "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n";

// A front on a free port of 127.0.0.1 with the test's routes, run in a
// thread of its own until the end of the test.
struct RunningFront {
  // The serving thread uses routes and front through this, so a running object must stay where it
  // is. Members are destroyed in reverse order, which lets routes outlive the front that was given
  // it.
  HttpRoutes routes;
  HttpFrontPtr front;
  std::thread thread;
  int port = 0;

  // before runs on the front before it serves.
  void start(const HttpLimits& limits, const std::function<void(HttpFront&)>& before = {}) {
    // The tests look for this header on a route's answers and also on the 408 and 503 that no
    // handler here produces, to show that both kinds carry the configured headers.
    routes.set_headers({{"X-Front-Test", "on every answer"}});
    routes.Get("/fast", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fast\n", "text/plain");
    });
    routes.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    std::string error;
    // Port 0 lets the kernel choose a free port, so tests do not collide; http_port then reads
    // back which one it was. If the bind fails, ASSERT leaves start with front null and no thread.
    front = http_bind("127.0.0.1", 0, limits, &error);
    ASSERT_TRUE(front) << error;
    port = http_port(*front);
    EXPECT_TRUE(http_loopback(*front));
    // This is the only point where the front exists but its thread does not, so a setting such as
    // TLS is in place before the first connection is served.
    if (before) before(*front);
    thread = std::thread([this] { http_run(*front, routes); });
  }
  // Also runs when an ASSERT ends a test early. A null front means the thread was not started, so
  // there is nothing to join. Otherwise the stop must come first: join waits for http_run to
  // return, and destroying a thread still joinable would terminate the process.
  ~RunningFront() {
    if (!front) return;
    http_stop(*front);
    thread.join();
  }
};

TEST(ServeHttpFront, SlowClientsHoldNoWorkerAndAreCutAtTheirDeadline) {
  HttpLimits limits;
  // Two workers against 48 slow connections: if even two of those each held a worker, the quick
  // requests below would find none free.
  limits.workers = 2;
  limits.read_ms = 1000;
  RunningFront rf;
  rf.start(limits);
  // 48 clients on three addresses, 16 each (the cap): half send nothing,
  // half a header line every 100 ms, which no per-read timeout would end.
  std::vector<int> silent, drip;
  Clock::time_point opened = Clock::now();
  for (int i = 0; i < 48; ++i) {
    int fd = connect_from("127.0.0." + std::to_string(2 + i / 16), rf.port);
    (i % 2 == 0 ? silent : drip).push_back(fd);
  }
  // A request line without the blank line that ends the headers, so the request stays incomplete
  // however many X-Slow lines follow.
  for (int fd : drip) send_text(fd, "GET /fast HTTP/1.1\r\n");
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    while (dripping) {
      for (int fd : drip) send_text(fd, "X-Slow: 1\r\n");
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  long slowest = 0;
  // With quick answers, the five requests and their pauses take about half a second, so they fall
  // within the slow clients' one second, while all 48 are still open.
  for (int i = 0; i < 5; ++i) {
    Clock::time_point asked = Clock::now();
    std::string answer = ask(rf.port, kGet);
    slowest = std::max(slowest, ms_since(asked));
    EXPECT_EQ(status_of(answer), 200) << answer;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_LT(slowest, 200) << "ms for a request among 48 slow connections";
  // Each is told 408 and closed once its second is up, not before.
  for (const std::vector<int>* group : {&silent, &drip}) {
    for (int fd : *group) {
      bool closed = false;
      std::string answer = read_all(fd, milliseconds(3000), &closed);
      // Counted from before the first connect until this socket has been read to its close. The
      // sockets are read one after another, so 2500 ms bounds the whole sweep, and 900 leaves some
      // slack below the 1000 ms deadline.
      long at = ms_since(opened);
      EXPECT_TRUE(closed);
      EXPECT_EQ(status_of(answer), 408) << answer;
      EXPECT_NE(answer.find("X-Front-Test: on every answer\r\n"), std::string::npos);
      EXPECT_GE(at, 900);
      EXPECT_LT(at, 2500);
    }
  }
  dripping = false;
  // The dripper must be finished before the descriptors are closed; otherwise it could write to a
  // number the process has since reused for something else.
  dripper.join();
  for (int fd : silent) close(fd);
  for (int fd : drip) close(fd);
}

TEST(ServeHttpFront, ConnectionsOverACapAreRefusedAtOnce) {
  HttpLimits limits;
  // The cap per address is lower than the cap in all, so each can be reached without the other: 4
  // from one address leaves 2 places for others.
  limits.max_per_client = 4;
  limits.max_connections = 6;
  RunningFront rf;
  rf.start(limits);
  // A refused connection gets its 503 (or is closed) at once.
  auto refused = [&](const std::string& from) {
    int fd = connect_from(from, rf.port);
    send_text(fd, kGet);
    Clock::time_point asked = Clock::now();
    bool closed = false;
    std::string answer = read_all(fd, milliseconds(2000), &closed);
    close(fd);
    EXPECT_TRUE(closed) << from;
    EXPECT_LT(ms_since(asked), 300) << from;
    // An empty answer counts too: closing a socket that still has unread request bytes can reset
    // the connection and lose the 503 on its way. The check on closed keeps a mere timeout from
    // passing as a refusal.
    return answer.empty() || status_of(answer) == 503;
  };
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect_from("127.0.0.2", rf.port));
  EXPECT_TRUE(refused("127.0.0.2")) << "a fifth from one address";
  // This fifth connection ends with its answer and gives its place back, so the two held next
  // bring the total to exactly 4 + 1 + 1 = 6.
  EXPECT_EQ(status_of(ask(rf.port, kGet, "127.0.0.3")), 200) << "another address";
  held.push_back(connect_from("127.0.0.3", rf.port));
  held.push_back(connect_from("127.0.0.4", rf.port));
  EXPECT_TRUE(refused("127.0.0.5")) << "a seventh in all";
  // The ones held are still open, and a place freed is taken again.
  for (int fd : held) {
    // read_all sets this to false and back to true only on a close, so 20 ms of silence means the
    // connection is still open.
    bool closed = true;
    read_all(fd, milliseconds(20), &closed);
    EXPECT_FALSE(closed);
  }
  // The first one held is from 127.0.0.2. Closing it leaves 3 of 4 for that address and 5 of 6 in
  // all, so a new request from there fits under both caps.
  close(held.front());
  held.erase(held.begin());
  // Gives the front time to notice the close and free the place.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(status_of(ask(rf.port, kGet, "127.0.0.2")), 200);
  for (int fd : held) close(fd);
}

TEST(ServeHttpFront, ARequestThatCannotHaveAWorkerIsAnswered503ByTheFront) {
  HttpLimits limits;
  limits.workers = 1;
  // One worker and one queue place: the first request occupies the worker, the second the queue,
  // and the third has nowhere to go.
  limits.queue_max = 1;
  limits.queue_wait_ms = 300;
  RunningFront rf;
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  // The handler keeps the only worker until the test sets release. It is registered before start,
  // because start launches the thread that serves these routes.
  rf.routes.Get("/block", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.set_content("released\n", "text/plain");
  });
  rf.start(limits);
  int a = connect_from("127.0.0.1", rf.port);
  send_text(a, "GET /block HTTP/1.1\r\n\r\n");
  {
    // Waiting for the handler itself makes sure the worker is taken. Without this the next request
    // might get the worker instead of the queue place.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return blocked; }));
  }
  Clock::time_point asked = Clock::now();
  int queued = connect_from("127.0.0.1", rf.port);
  send_text(queued, kGet);
  // Lets the front queue this request before the next one is sent, so that the next one is the one
  // turned away.
  std::this_thread::sleep_for(milliseconds(50));
  // The queue is full: answered at once.
  std::string full = ask(rf.port, kGet);
  // asked was taken before the 50 ms pause, so the pause is included. The limit is below the 300
  // ms queue wait, which tells a refusal at once from one that sat out the wait.
  EXPECT_LT(ms_since(asked), 200);
  // The queued one waited its 300 ms for the worker.
  std::string waited = read_all(queued, milliseconds(3000));
  long waited_ms = ms_since(asked);
  for (const std::string* answer : {&full, &waited}) {
    EXPECT_EQ(status_of(*answer), 503) << *answer;
    EXPECT_NE(answer->find("\r\nRetry-After: 1\r\n"), std::string::npos);
    EXPECT_NE(answer->find("\r\nX-Front-Test: on every answer\r\n"), std::string::npos);
  }
  EXPECT_GE(waited_ms, 280);
  EXPECT_LT(waited_ms, 1000);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The request that held the worker still gets its own answer, and the next one shows that the
  // worker serves again after the refusals.
  EXPECT_EQ(status_of(read_all(a, milliseconds(3000))), 200);
  EXPECT_EQ(status_of(ask(rf.port, kGet)), 200);
  close(a);
  close(queued);
}

TEST(ServeHttpFront, RequestsAreFramedBeforeAWorkerSeesThem) {
  RunningFront rf;
  rf.start(HttpLimits{});
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // sent 50 ms apart
    int status;
    // Empty means that only the status is compared.
    std::string body;
  } cases[] = {
      {"a plain GET", {kGet}, 200, "fast\n"},
      {"a body in pieces, after its headers",
       {"POST /echo HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello", " world"},
       200,
       "hello world"},
      {"headers beyond the limit",
       {"GET /fast HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"},
       431,
       ""},
      {"a body in chunks", {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}, 501, ""},
      {"a body beyond the limit",
       {"POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"},
       413,
       ""},
      {"a bad length", {"POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"}, 400, ""},
      {"two lengths that differ",
       {"POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
       400,
       ""},
      {"not HTTP", {"\r\n\r\n"}, 400, ""},
  };
  for (const Case& c : cases) {
    int fd = connect_from("127.0.0.1", rf.port);
    for (const std::string& piece : c.pieces) {
      send_text(fd, piece);
      // The pause makes it likely that the front reads the pieces separately: "hello" is 5 of the
      // announced 11 bytes, and " world" brings the other 6.
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::string answer = read_all(fd, milliseconds(3000));
    close(fd);
    EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer.substr(0, 200);
    if (!c.body.empty()) {
      size_t at = answer.find("\r\n\r\n");
      // Skips the 4 bytes of the blank line that ends the headers; an answer without one compares
      // as an empty body.
      EXPECT_EQ(at == std::string::npos ? "" : answer.substr(at + 4), c.body) << c.what;
    }
  }
}

// A self-signed certificate for 127.0.0.1 and its key, and a key of another
// pair, as PEM files in dir.
void write_tls_files(const testing::TempDir& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // A well-formed key that does not belong to the certificate, so that loading the two together
  // fails on the mismatch and not on parsing.
  EVP_PKEY* other = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Offsets in seconds from now: valid at once and for an hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject makes it self-signed. The signature covers the fields set above, so
  // signing comes last.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto write = [&](const std::string& file, const std::function<void(FILE*)>& body) {
    FILE* f = std::fopen(dir.file(file).c_str(), "w");
    ASSERT_NE(f, nullptr);
    body(f);
    std::fclose(f);
  };
  write("cert.pem", [&](FILE* f) { PEM_write_X509(f, cert); });
  // With no cipher given the key is written unencrypted, and loading it needs no passphrase.
  write("key.pem",
        [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  write("other.pem",
        [&](FILE* f) { PEM_write_PrivateKey(f, other, nullptr, nullptr, 0, nullptr, nullptr); });
  // The certificate holds its own reference to key, so each free here drops only what this
  // function owns; name points into cert and is not freed separately.
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other);
}

TEST(ServeHttpFront, ServesTlsWhileAHandshakeStalls) {
  testing::TempDir dir;
  write_tls_files(dir);
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem"), error;
  {
    // This front is bound but not run; it only serves to try http_use_tls with a key of another
    // pair and with a missing certificate file.
    HttpFrontPtr f = http_bind("127.0.0.1", 0, HttpLimits{}, &error);
    ASSERT_TRUE(f) << error;
    EXPECT_FALSE(http_use_tls(*f, cert, dir.file("other.pem"), &error));
    EXPECT_NE(error.find("is not the key of certificate"), std::string::npos) << error;
    EXPECT_FALSE(http_use_tls(*f, dir.file("none.pem"), key, &error));
    EXPECT_NE(error.find("certificate " + dir.file("none.pem") + ": "), std::string::npos) << error;
  }
  HttpLimits limits;
  // With a single worker, a stalled handshake that occupied it would leave the client below
  // waiting until its read timeout.
  limits.workers = 1;
  RunningFront rf;
  rf.start(limits, [&](HttpFront& f) { ASSERT_TRUE(http_use_tls(f, cert, key, &error)) << error; });
  // A client that connects and never says hello.
  int stalled = connect_from("127.0.0.2", rf.port);
  httplib::SSLClient client("127.0.0.1", rf.port);
  // The certificate is self-signed, so verifying it against the system's authorities would fail.
  client.enable_server_certificate_verification(false);
  client.set_read_timeout(std::chrono::seconds(3));
  httplib::Result r = client.Get("/fast");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "fast\n");
  EXPECT_EQ(r->get_header_value("X-Front-Test"), "on every answer");
  // Plain HTTP on the TLS port is no request.
  std::string plain = ask(rf.port, kGet);
  // The form of the refusal is left open: an error status, other bytes or a bare close all pass,
  // as long as the route is not served.
  EXPECT_EQ(plain.find("HTTP/1.1 200"), std::string::npos) << plain;
  close(stalled);
}

TEST(ServeAuthFile, Lines) {
  std::string hash;
  {
    std::string line, error;
    ASSERT_TRUE(auth_basic_line("ann", "pw", &line, &error)) << error;
    // Keeps only what follows the user name's colon, so the cases can put a real hash behind
    // another user, an empty one or a repeated one.
    hash = line.substr(line.find(':') + 1);
  }
  // 20 characters, above the minimum of 16 that the "bearer short" case falls under.
  const std::string token = "0123456789abcdef0123";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"# comment\n\nbearer " + token + "  # a trailing comment\n", ""},
      {"BEARER " + token + "\nbasic ann:" + hash + "\n", ""},
      {"basic ann:" + hash + "\r\n", ""},
      {"", "no credentials"},
      {"# only a comment\n", "no credentials"},
      {"bearer short\n", "line 1: a bearer token is at least 16"},
      {"bearer " + token + " more\n", "line 1: one value after bearer"},
      {"bearer " + token + "\n" + token + "\n", "line 2: give bearer TOKEN or basic USER:HASH"},
      {"basic ann:secret\n", "line 1: give basic USER:HASH"},
      {"basic :" + hash + "\n", "line 1: give basic USER:HASH"},
      {"basic ann:" + hash + "\nbasic ann:" + hash + "\n", "line 2: user ann given twice"},
  };
  for (const Case& c : cases) {
    // A new AuthFile for each case, so that ann from an earlier case cannot count as given twice.
    AuthFile f;
    std::string error;
    bool ok = parse_auth_text(c.text, &f, &error);
    EXPECT_EQ(ok, c.error.empty()) << c.text << error;
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // What a line holds may be a secret: never in the message.
      EXPECT_EQ(error.find(token), std::string::npos) << error;
      EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
  }
}

TEST(ServeAuthFile, OthersMayNotReadOrChangeIt) {
  testing::TempDir dir;
  std::string path = dir.file("auth");
  testing::write_file(path, "bearer 0123456789abcdef0123\n");
  // Group read is accepted, but group write (0660) and any bit for others are refused, be it read
  // (0644) or write (0602).
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {{0600, true},  {0640, true},  {0400, true},
               {0644, false}, {0660, false}, {0602, false}};
  for (const Case& c : cases) {
    // chmod sets the exact bits, whereas a mode given when creating the file would be reduced by
    // the umask.
    chmod(path.c_str(), c.mode);
    AuthFile f;
    std::string error;
    EXPECT_EQ(read_auth_file(path, &f, &error), c.ok) << std::oct << c.mode << " " << error;
    if (!c.ok) {
      EXPECT_NE(error.find("chmod o-rwx,g-w"), std::string::npos) << error;
    }
  }
  AuthFile f;
  std::string error;
  EXPECT_FALSE(read_auth_file(dir.path, &f, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

std::string basic(const std::string& pair) {
  // The length macro counts the terminating zero byte, which must not end up in the header: "ann"
  // takes 5 bytes here and is cut to its 4 characters by the resize.
  std::string out(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(pair.data()),
                    pair.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return "Basic " + out;
}

TEST(ServeAuthCheck, BearerAndBasic) {
  std::string line, error;
  ASSERT_TRUE(auth_basic_line("ann", "correct horse", &line, &error)) << error;
  AuthFile file;
  ASSERT_TRUE(parse_auth_text("bearer tok-0123456789abcdef\n" + line + "\n", &file, &error))
      << error;
  // One AuthCheck serves all the cases, so their order matters: the first good basic pair is what
  // the repeat after it can be remembered from.
  AuthCheck c;
  auth_init(c, file);
  struct Case {
    // The scheme matches in either case, but the token must match exactly: a capital F at the end
    // or one character less is denied.
    std::string header;
    AuthResult want;
  } cases[] = {
      {"", AuthResult::kDenied},
      {"Bearer", AuthResult::kDenied},
      {"Bearer tok-0123456789abcdef", AuthResult::kOk},
      {"bearer tok-0123456789abcdef", AuthResult::kOk},
      {"Bearer tok-0123456789abcdeF", AuthResult::kDenied},
      {"Bearer tok-0123456789abcde", AuthResult::kDenied},
      {basic("ann:correct horse"), AuthResult::kOk},
      {basic("ann:correct horse"), AuthResult::kOk},  // from the remembered ones
      {basic("ann:correct horsE"), AuthResult::kDenied},
      {basic("bob:correct horse"), AuthResult::kDenied},
      {basic("ann"), AuthResult::kDenied},
      {"Basic !!!", AuthResult::kDenied},
      {"Digest ann", AuthResult::kDenied},
  };
  for (const Case& k : cases)
    EXPECT_EQ(static_cast<int>(auth_check(c, k.header)), static_cast<int>(k.want)) << k.header;
  // The file holds both kinds of credentials, so both challenges are expected, Bearer first.
  EXPECT_EQ(auth_challenges(c.file),
            (std::vector<std::string>{"Bearer realm=\"tlm serve\"",
                                      "Basic realm=\"tlm serve\", charset=\"UTF-8\""}));
  // Only the pair found good is remembered.
  EXPECT_EQ(c.good.size(), 1u);
}

}  // namespace
}  // namespace tlmd::tool
