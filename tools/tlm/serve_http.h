// tlm serve's HTTP side: the front that owns the listening socket and every
// connection, and the credentials of --auth-file.
//
// The front is one thread that accepts, reads and writes every connection
// without blocking, TLS included, and a few workers that only run the
// routes. A connection reaches a worker only once its whole request is in
// memory, and its answer is sent by the front thread, so that a client
// that sends or reads slowly costs a slot in the front's table, never a
// worker. Every connection has a deadline for its whole request and another
// for its whole answer; clients are limited in how many connections each
// may have open; a request that cannot have a worker soon is answered 503
// by the front thread itself. Each connection carries one request: a
// browser's kept-alive connection would otherwise hold a slot between its
// refreshes.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tlmd::tool {

struct HttpLimits {
  int workers = 8;               // threads that run the routes
  size_t queue_max = 64;         // requests read whole and waiting for a worker
  int queue_wait_ms = 1000;      // longer without a worker: 503
  size_t max_connections = 512;  // open at once, every client together
  size_t max_per_client = 16;    // open at once from one address
  int read_ms = 5000;            // from accept to the request's last byte, TLS handshake included
  int write_ms = 10000;          // from the answer made to its last byte sent
  size_t max_header_bytes = 16 * 1024;  // request line and headers
  size_t max_body_bytes = 64 * 1024;
};

// The front's listening socket, its connections and its workers.
struct HttpFront;
struct HttpFrontDelete {
  void operator()(HttpFront* f) const;
};
using HttpFrontPtr = std::unique_ptr<HttpFront, HttpFrontDelete>;

// The routes: an httplib::Server that never binds nor listens itself. The
// front's workers hand it each request read whole; its default headers go
// on the front's own answers too.
struct HttpRoutes : httplib::Server {
  // Runs the request s holds whole and writes its answer into s.
  void answer(httplib::Stream& s) {
    bool closed = false;
    process_request(s, true, closed, {});
  }
  const httplib::Headers& headers() const { return headers_; }
  void set_headers(const httplib::Headers& h) {
    headers_ = h;
    set_default_headers(h);
  }

 private:
  httplib::Headers headers_;
};

// Binds host:port (a name or a numeric address; port 0 picks a free one)
// and listens. Null with *error when it cannot.
HttpFrontPtr http_bind(const std::string& host, int port, const HttpLimits& limits,
                       std::string* error);
// Serves TLS only, with the certificate chain and the private key of these
// PEM files. False with *error (the file and OpenSSL's reason) when they
// cannot be read or do not match.
bool http_use_tls(HttpFront& f, const std::string& cert_file, const std::string& key_file,
                  std::string* error);
// The port bound, and whether the address bound is a loopback one.
int http_port(const HttpFront& f);
bool http_loopback(const HttpFront& f);
// Serves routes until http_stop (from another thread), then closes every
// connection and ends the workers. False when accepting failed for good.
// SIGPIPE is ignored from then on: TLS writes to a closed peer raise it.
bool http_run(HttpFront& f, HttpRoutes& routes);
void http_stop(HttpFront& f);

// The credentials of an auth file: lines "bearer TOKEN" and "basic
// USER:HASH" (HASH a crypto_pwhash_str string), '#' to the end of a line a
// comment.
struct AuthUser {
  std::string user;
  std::string hash;
};
struct AuthFile {
  std::vector<std::array<unsigned char, 32>> tokens;  // a digest of each token
  std::vector<AuthUser> users;
};
// Reads the lines of text; false with *error naming the line at fault.
bool parse_auth_text(const std::string& text, AuthFile* out, std::string* error);
// Reads the file at path, which must be a regular file that others cannot
// read or write, nor its group write (it holds the tokens in clear).
bool read_auth_file(const std::string& path, AuthFile* out, std::string* error);

// The check of an Authorization header against an auth file. Password
// hashes are slow and take memory by design: a few are checked at once,
// and the pairs found good are remembered (keyed digests, not the
// passwords), so that a browser's every request does not cost one.
struct AuthCheck {
  AuthFile file;
  std::mutex mu;
  int hashing = 0;                      // password checks running now
  std::array<unsigned char, 32> key{};  // the key of the digests remembered
  std::set<std::array<unsigned char, 32>> good;
};
enum class AuthResult { kOk, kDenied, kBusy };
// The key is drawn here.
void auth_init(AuthCheck& c, AuthFile file);
AuthResult auth_check(AuthCheck& c, const std::string& authorization);
// The WWW-Authenticate values of a 401: one per scheme the file has.
std::vector<std::string> auth_challenges(const AuthFile& f);
// The line "basic USER:HASH" for an auth file; false with *error when the
// user name cannot be one or hashing failed.
bool auth_basic_line(const std::string& user, const std::string& password, std::string* line,
                     std::string* error);

}  // namespace tlmd::tool
