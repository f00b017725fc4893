// The C interface: a tlm_conn owns one Connection.
#include "client/tlm_c.h"

#include <new>

#include "client/tlm.h"

// Puts a C face on the C++ client by giving each handle its own heap-allocated Connection. Opening
// translates the C arguments into Options and hands the handle out only once the connection is
// open. Later calls check their pointers, forward to that Connection and return its status
// unchanged. Closing frees the handle, so it must be the last call made with it.
struct tlm_conn {
  tlm_conn(tlm::Options o, tlm_lost_fn fn, void* arg)
      : on_lost(fn), on_lost_arg(arg), conn(reporting(std::move(o))) {}
  // The options with a lost-grant callback that hands this connection to
  // the C function.
  tlm::Options reporting(tlm::Options o) {
    if (on_lost != nullptr) {
      // The lambda keeps this object's address, so a tlm_conn must stay where it was built.
      o.on_lost = [this](const tlm::LostGrant& g) {
        on_lost(this, g.feature.c_str(), g.tokens, g.status, on_lost_arg);
      };
    }
    return o;
  }
  // Both callback fields must stay declared above conn: members are initialised in declaration
  // order, and conn's initialiser calls reporting(), which reads on_lost.
  tlm_lost_fn on_lost;
  void* on_lost_arg;
  tlm::Connection conn;
};

static_assert(TLM_INITIALIZING == tlm::kInitializing && TLM_NO_LICENSES == tlm::kNoLicenses &&
                  TLM_SERVER_DOWN == tlm::kServerDown && TLM_HOST_UNKNOWN == tlm::kHostUnknown &&
                  TLM_NO_SUCH_FEATURE == tlm::kNoSuchFeature &&
                  TLM_INVALID_ARGUMENT == tlm::kInvalidArgument &&
                  TLM_BAD_INSTANCE == tlm::kBadInstance && TLM_NOT_ADMIN == tlm::kNotAdmin,
              "the C codes are the C++ ones");

extern "C" {

int tlm_open_with(const char* servers, const char* feature, const tlm_options* opts,
                  tlm_conn** out) {
  if (out == nullptr) return TLM_INVALID_ARGUMENT;
  *out = nullptr;
  tlm::Options o;
  // The whole string goes in as one item, "a,b:7400" for example, and is split later; NULL leaves
  // the list empty, which selects the fallbacks.
  if (servers != nullptr) o.servers.push_back(servers);
  // So -1 turns the thread off, 0 keeps the default period and 6 gives waits of 3 to 6 seconds.
  if (opts != nullptr && opts->keepalive_secs < 0) o.keepalive_thread = false;
  if (opts != nullptr && opts->keepalive_secs > 0) o.keepalive_secs = opts->keepalive_secs;
  auto* c = new (std::nothrow) tlm_conn(std::move(o), opts != nullptr ? opts->on_lost : nullptr,
                                        opts != nullptr ? opts->on_lost_arg : nullptr);
  if (c == nullptr) return TLM_ERROR;
  int rc = c->conn.open(feature != nullptr ? feature : "");
  if (rc != tlm::kOk) {
    delete c;
    return rc;
  }
  *out = c;
  return TLM_OK;
}

int tlm_open(const char* servers, const char* feature, tlm_conn** out) {
  return tlm_open_with(servers, feature, nullptr, out);
}

int tlm_checkout(tlm_conn* conn, const char* feature, int tokens, unsigned flags) {
  if (conn == nullptr) return TLM_BAD_INSTANCE;
  // Unknown bits are refused: 3 sets both flags and passes, 4 does not.
  if (feature == nullptr || (flags & ~(TLM_SHARED | TLM_QUEUE)) != 0) return TLM_INVALID_ARGUMENT;
  tlm::CheckoutRequest req;
  req.feature = feature;
  req.tokens = tokens;
  req.shared = (flags & TLM_SHARED) != 0;
  // queue_wait_secs stays 0, so the call does not block waiting for a token.
  if ((flags & TLM_QUEUE) != 0) req.mode = tlm::Mode::kQueue;
  return conn->conn.checkout(req);
}

int tlm_checkin(tlm_conn* conn, const char* feature) {
  if (conn == nullptr) return TLM_BAD_INSTANCE;
  if (feature == nullptr) return TLM_INVALID_ARGUMENT;
  return conn->conn.checkin(feature);
}

int tlm_keep_alive(tlm_conn* conn) {
  if (conn == nullptr) return TLM_BAD_INSTANCE;
  return conn->conn.keep_alive();
}

int tlm_close(tlm_conn* conn) {
  if (conn == nullptr) return TLM_BAD_INSTANCE;
  int rc = conn->conn.close();
  // Freed whatever close() returned, so a failed close cannot be repeated.
  delete conn;
  return rc;
}

const char* tlm_status_text(const tlm_conn* conn, const char* server, const char* feature,
                            int code) {
  return tlm::status_text(conn != nullptr ? &conn->conn : nullptr, server, feature, code);
}

size_t tlm_status_text_copy(const tlm_conn* conn, const char* server, const char* feature, int code,
                            char* dest, size_t size) {
  return tlm::status_text_copy(conn != nullptr ? &conn->conn : nullptr, server, feature, code, dest,
                               size);
}

}  // extern "C"
