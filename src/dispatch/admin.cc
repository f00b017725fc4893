#include "dispatch/admin.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "alloc/alloc.h"
#include "diag/dump.h"
#include "dispatch/authgate.h"
#include "dispatch/dispatch.h"
#include "log/log.h"
#include "net/addr.h"
#include "net/reply.h"
#include "platform/eventlog.h"
#include "platform/profile.h"
#include "policy/ipaccept.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::dispatch {

namespace {

// Seconds DIE lets its reply travel before the server ends.
constexpr time_t kDieDelay = 3;

// Answers status (default 'K') with text at 224 (at most 277 characters).
void reply_with_text(const Request& req, const char* text, char status = net::kStOk) {
  net::Packet_t pkt;
  net::make_reply(req, &pkt, status);
  net::text_put(pkt.b + net::kOffMessage, text, net::kLenLongText);
  net::send_reply(req, &pkt);
}

}  // namespace

bool admin_allowed(Request& req) {
  // Both fences must hold: the sender's address, then the key's MAC.
  if (!req.local && !policy::admin_host(req.sender)) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(req.cid, nullptr, 2, "Administrative request %c refused", req.code);
    net::quick_reply(req, net::kStError);
    return false;
  }
  if (!server.admin_key.set()) return true;
  AuthVerdict verdict = auth_admit(auth_gate, req.auth, util::wall_seconds(), server.auth_window);
  if (verdict != AuthVerdict::kPass) {
    // The reply is the one any sender who may not ask gets; the log says
    // what was refused and from where, never more about the MAC.
    if (logging::logs(logging::Level::kErrors)) {
      char where[16];
      logging::log_event(req.cid, nullptr, 2, "Administrative request %c from %s refused: %s",
                         req.code, net::addr_text(req.sender, where), auth_verdict_text(verdict));
    }
    net::quick_reply(req, net::kStError);
    return false;
  }
  req.authenticated = true;
  return true;
}

void log_request(const Request& req) {
  logging::log_write(req.message);
  net::quick_reply(req, net::kStOk);
}

void log_with_date_request(const Request& req) {
  logging::log_text("%s", req.message);
  net::quick_reply(req, net::kStOk);
}

void log_with_date_user_request(const Request& req) {
  logging::log_event(req.cid, nullptr, 1, "%s", req.message);
  net::quick_reply(req, net::kStOk);
}

void get_verbosity_request(const Request& req) {
  net::Packet_t pkt;
  net::make_reply(req, &pkt, net::kStOk);
  net::le_put(pkt.b + net::kOffValue32, static_cast<uint32_t>(server.verbosity), net::kLenValue32);
  net::send_reply(req, &pkt);
}

void verbose_request(const Request& req) {
  server.verbosity = static_cast<int>(req.arg);
  logging::log_event(req.cid, nullptr, 1, "Message level changed to %d", server.verbosity);
  // Only a request the key vouches for changes what the next start reads.
  // Without a key, this host's own word is taken, as the address is all
  // there is; another host admitted by AdminHosts alone changes this run.
  bool keep = req.authenticated || (req.local && !server.admin_key.set());
  if (!keep) {
    logging::log_event(req.cid, nullptr, 1,
                       "Message level %d not saved, it holds until the server stops: the "
                       "request carried no administration MAC",
                       server.verbosity);
    net::quick_reply(req, net::kStOk);
    return;
  }
  // Kept for the next start too. When the INI file cannot be rewritten (a
  // full disk, a read-only directory) the old file stays whole and the new
  // level holds for this run only: the log and the event log say so, and
  // the reply is 'e', so that whoever asked knows it will not last.
  char value[16];
  std::snprintf(value, sizeof value, "%d", server.verbosity);
  std::string path = platform::level_path();
  if (!platform::profile_put_at(path, kServiceName, "Verbosity", value)) {
    int code = errno;
    char text[512];
    std::snprintf(text, sizeof text,
                  "Message level %d not saved, it holds until the server stops: can't write "
                  "\"%s\": %s",
                  server.verbosity, path.c_str(), std::strerror(code));
    logging::log_event(req.cid, nullptr, 1, "%s", text);
    platform::event_report_code(kServiceName, code, text);
    net::quick_reply(req, net::kStError);
    return;
  }
  net::quick_reply(req, net::kStOk);
}

void zerolog_request(const Request& req) {
  logging::log_zero();
  net::quick_reply(req, net::kStOk);
}

void getlogfile_request(const Request& req) { reply_with_text(req, server.log_file.c_str()); }

void release_request(const Request& req) { reply_with_text(req, kRelease); }

void dump_request(const Request& req) {
  logging::log_event(req.cid, nullptr, 1, "DUMP request");
  diag::dump_state();
  net::quick_reply(req, net::kStOk);
}

void reread_request(const Request& req) {
  catalogue::RereadResult result = alloc::reread_packs(req.now);
  logging::log_event(req.cid, nullptr, 1, "Pack file reread asked for: %s", result.text.c_str());
  reply_with_text(req, result.text.c_str(), result.ok ? net::kStOk : net::kStError);
}

void message_request(const Request& req) {
  if (logging::logs(logging::Level::kEvents))
    logging::log_event(req.cid, nullptr, 1, "No message callback installed");
  net::quick_reply(req, net::kStError);
}

void die_request(const Request& req) {
  net::quick_reply(req, net::kStOk);
  logging::log_flush();
  time_t from = util::now_seconds();
  while (util::now_seconds() < from + kDieDelay)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (logging::logs(logging::Level::kEvents))
    logging::log_event(req.cid, nullptr, 1, "Request to DIE");
  if (dispatch_hooks.end_server != nullptr) dispatch_hooks.end_server("Shutting down service..");
}

}  // namespace tlmd::dispatch
