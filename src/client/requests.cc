// The requests of an open connection: checkout and checkin, the session's
// settings, the information queries, data files and administration.
#include <algorithm>
#include <optional>

#include "client/session.h"
#include "util/keyfile.h"
#include "util/status.h"

namespace tlm {

namespace net = tlmd::net;

namespace {

// The public share bits are the wire's identity mask bits.
static_assert(kShareUser == net::kMaskUser && kShareHost == net::kMaskHost &&
                  kShareDisplay == net::kMaskDisplay,
              "the share bits are the GETLICENSE identity bits");
// status_text explains the library's codes by the shared table.
static_assert(kBadKey == tlmd::util::kStatusBadKey && kNotAdmin == tlmd::util::kStatusNotAdmin,
              "the library's codes are the status table's");

// A server answers an enumeration with at most this many records; a longer
// run means a confused server, not a long list.
constexpr int kMaxRecords = 1 << 16;

bool feature_ok(const std::string& name) {
  return !name.empty() && name.size() <= static_cast<size_t>(net::kLenFeature);
}

uint32_t mode_bits(Mode m) {
  switch (m) {
    case Mode::kQueue:
      return net::kModeQueue;
    case Mode::kPosition:
      return net::kModePosition;
    case Mode::kWithdraw:
      return net::kWithdraw;
    case Mode::kRefuse:
      break;
  }
  return net::kModeRefuse;
}

// The options of a GETLICENSE flags word, as a held grant keeps them to ask
// again: the word without its mode; the withdrawal has none.
uint32_t options_of(uint32_t flags) {
  return flags == net::kWithdraw ? 0 : flags & ~net::kModeBits;
}

// A request of the session with no fields of its own but the hex argument
// at 190 (and a text at 224 when given).
std::function<void(Packet&)> arg_fill(long arg, const std::string* text = nullptr) {
  return [arg, text](Packet& p) {
    net::hex_put(p.b + net::kOffArg, arg, net::kLenArg);
    if (text != nullptr) net::field_put(p.b + net::kOffMessage, text->c_str(), net::kLenMessage);
  };
}

std::function<void(Packet&)> feature_fill(const std::string& feature, long arg = 0) {
  return [feature, arg](Packet& p) {
    net::field_put(p.b + net::kOffFeature, feature.c_str(), net::kLenFeature);
    if (arg != 0) net::hex_put(p.b + net::kOffArg, arg, net::kLenArg);
  };
}

// The status of a letter no request expects.
int other_letter(char st) {
  const net::StatusLetterRow* row = net::status_letter(st);
  return row != nullptr ? row->unexpected : static_cast<int>(kError);
}

// Before an administrative request: the key of Options::admin_key_file,
// read when one is named and not held yet. kOk (also when none is named),
// or kBadKey with *why naming the file and what is wrong with it; the
// request is then not sent at all, rather than sent without its MAC.
int admin_key_ready(Connection::State& s, std::string* why) {
  if (s.opt.admin_key_file.empty() || s.admin_key.set()) return kOk;
  std::string reason;
  if (tlmd::util::read_key_file(s.opt.admin_key_file, tlmd::util::kAuthKeyBytes, true, &s.admin_key,
                                &reason) != tlmd::util::KeyRead::kOk) {
    *why = reason;
    return kBadKey;
  }
  why->clear();
  return kOk;
}

// Runs the administrative request f() of the open session once the key is
// ready.
template <class F>
int administrative(Connection::State& s, std::string* why, F&& f) {
  return with_session(s, true, [&]() -> int {
    int rc = admin_key_ready(s, why);
    return rc != kOk ? rc : f();
  });
}

// A request whose whole answer is its letter: 'K' is kOk.
int simple(Connection::State& s, char code, const std::function<void(Packet&)>& fill,
           Packet* reply = nullptr, bool admin = false) {
  Packet local{};
  Packet* r = reply != nullptr ? reply : &local;
  int rc = request(s, code, fill, r, Ask{admin});
  if (rc != kOk) return rc;
  return letter(*r) == net::kStOk ? kOk : other_letter(letter(*r));
}

void read_feature_record(const Packet& p, FeatureRecord* out, bool pack) {
  out->feature = reply_text(p, net::kOffFeature, net::kLenFeature);
  out->vendordata = reply_text(p, net::kOffInfoText, net::kLenInfoText);
  out->alias = reply_text(p, net::kOffAlias, net::kLenAlias);
  out->licenses = reply_hex(p, net::kOffLicenses, net::kLenCount);
  out->reserved_total = reply_hex(p, net::kOffTotalResv, net::kLenCount);
  out->in_use_reserved = reply_hex(p, net::kOffInUseResv, net::kLenCount);
  out->in_use_free = reply_hex(p, net::kOffInUseFree, net::kLenCount);
  out->softlimit = reply_hex(p, net::kOffSoftLimit, net::kLenCount);
  out->reserved_for_me = reply_hex(p, net::kOffReserved, net::kLenCount);
  out->available_to_me = reply_hex(p, net::kOffAvailable, net::kLenCount);
  if (pack) {
    out->pack_number = static_cast<int32_t>(reply_le(p, net::kOffPackNumber, net::kLenPackNumber));
    out->pack_subnumber =
        static_cast<int32_t>(reply_le(p, net::kOffPackSubnumber, net::kLenPackNumber));
  }
}

void read_user_record(const Packet& p, UserRecord* out) {
  out->cid = reply_hex(p, net::kOffCid, net::kLenCid);
  out->handle = static_cast<int>(reply_le(p, net::kOffHandle, net::kLenHandle));
  out->user = reply_text(p, net::kOffUser, net::kLenUser);
  out->host = reply_text(p, net::kOffHost, net::kLenHost);
  out->display = reply_text(p, net::kOffDisplay, net::kLenDisplay);
  out->group = reply_text(p, net::kOffGroup, net::kLenGroup);
  out->pid = reply_hex(p, net::kOffPid, net::kLenPid);
  out->alive_time = reply_hex(p, net::kOffAliveTime, net::kLenTime);
  out->started_time = reply_hex(p, net::kOffStartedTime, net::kLenTime);
  out->state = static_cast<char>(p.b[net::kOffClientState]);
  out->hold_until = reply_hex(p, net::kOffHoldUntil, net::kLenTime);
  out->tokens = static_cast<int32_t>(reply_le(p, net::kOffSlotTokens, net::kLenSlotTokens));
  out->pack_number = static_cast<int32_t>(reply_le(p, net::kOffUlistNumber, net::kLenPackNumber));
  out->pack_subnumber =
      static_cast<int32_t>(reply_le(p, net::kOffUlistSubnumber, net::kLenPackNumber));
  out->lid = static_cast<int>(reply_le(p, net::kOffLid, net::kLenLid));
  out->share_count = static_cast<int>(reply_le(p, net::kOffShareCount, net::kLenShareCount));
  out->since = reply_hex(p, net::kOffGrantSince, net::kLenTime);
}

// One GETLICENSE through the request loop, moving to the master on 'm' or
// 'M' when the list knows one.
int ask_license(Connection::State& s, const CheckoutRequest& req, uint32_t flags, Packet* reply) {
  // What the list holds should the server grant it (the flags without the
  // mode bits).
  HeldGrant grant{req.feature, req.tokens, options_of(flags), req.criteria};
  for (int moves = 0;; ++moves) {
    int rc = request(
        s, net::kGetLicense,
        [&](Packet& p) { fill_getlicense(p, req.feature, flags, req.tokens, req.criteria); }, reply,
        Ask{false, nullptr, &grant});
    if (rc != kOk) return rc;
    char st = letter(*reply);
    if ((st != net::kStNotMaster && st != net::kStNoMaster) || moves >= 2) return kOk;
    // Another server may be master ('m'), or have the quorum this one lacks
    // ('M'): the list is asked where the master is.
    rc = recover(s, true, req.feature);
    if (rc == kInsufficientServers && st == net::kStNoMaster) {
      // No master anywhere: the session here stands, and so does the 'M'.
      s.need_recovery = false;
      return kOk;
    }
    if (rc != kOk) return rc;
  }
}

// An 'N' answers both "none free" and "no such feature": only the latter is
// a bare header, without the value at 190; FEATUREINFO confirms it.
int refused(Connection::State& s, const std::string& feature, const Packet& reply) {
  if (reply.b[net::kOffArg] != 0) return kNoLicenses;
  Packet info{};
  int rc = request(s, net::kFeatureInfo, feature_fill(feature), &info);
  if (rc == kOk && letter(info) == net::kStInfoNotFound) return kNoSuchFeature;
  return kNoLicenses;
}

int checkout_locked(Connection::State& s, const CheckoutRequest& req, CheckoutResult* result) {
  uint32_t flags = 0;
  if (req.shared) flags |= net::kFlagShared | (req.share_mask & net::kMaskIdentity);
  uint32_t mode = mode_bits(req.mode);
  Packet reply{};
  int rc = ask_license(s, req, mode == net::kWithdraw ? net::kWithdraw : flags | mode, &reply);
  if (rc != kOk) return rc;

  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(req.queue_wait_secs);
  for (;;) {
    char st = letter(reply);
    if (st == net::kStOk) {
      result->slot = reply_hex(reply, net::kOffCid, net::kLenCid);
      result->servers = static_cast<int>(reply_hex(reply, net::kOffGrantServers, net::kLenValue));
      result->over_soft_limit =
          static_cast<int32_t>(reply_le(reply, net::kOffGrantOver, net::kLenGrantOver));
      result->position = -1;
      s.held.push_back(HeldGrant{req.feature, req.tokens, flags, req.criteria});
      return kOk;
    }
    if (st == net::kStNone) return refused(s, req.feature, reply);
    if (st == net::kStNoMaster) return kInsufficientServers;
    if (st != net::kStQueued) return other_letter(st);

    result->position = static_cast<int32_t>(reply_hex(reply, net::kOffArg, net::kLenValue));
    if (mode != net::kModeQueue) return kOk;  // position asked, or withdrawn
    if (req.queue_wait_secs <= 0) return kNoLicenses;
    if (Clock::now() >= deadline) break;
    // Asking again collects a slot set aside for us meanwhile.
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    double poll = req.poll_secs > 0 ? req.poll_secs : 1;
    if (!pause(s, std::min(poll, left))) return kBadInstance;
    rc = ask_license(s, req, flags | mode, &reply);
    if (rc != kOk) return rc;
  }
  // Waited long enough: leave the queue.
  Packet out{};
  if (ask_license(s, req, net::kWithdraw, &out) == kOk && letter(out) == net::kStOk) {
    // The token came in the very last moment: give it back, as the caller
    // is told there was none.
    s.held.push_back(HeldGrant{req.feature, req.tokens, flags, req.criteria});
    give_back(s, req.feature);
  }
  return kNoLicenses;
}

// Reads the records of FEATUREINFO (every feature) or PACKINFO (the packs
// of feature, "" = all) by ordinal from 1 until the server's 'E'.
int enumerate(Connection::State& s, char code, const std::string& feature,
              std::vector<FeatureRecord>* out) {
  out->clear();
  for (long ordinal = 1; ordinal <= kMaxRecords; ++ordinal) {
    Packet reply{};
    int rc = request(s, code, feature_fill(feature, ordinal), &reply);
    if (rc != kOk) return rc;
    char st = letter(reply);
    if (st == net::kStInfoEnd) return kOk;
    if (st != net::kStOk) return other_letter(st);
    FeatureRecord rec;
    read_feature_record(reply, &rec, code == net::kPackInfo);
    out->push_back(rec);
  }
  return kError;
}

int text_reply(Connection::State& s, char code, std::string* text) {
  Packet reply{};
  int rc = simple(s, code, nullptr, &reply);
  if (rc == kOk && text != nullptr) *text = reply_text(reply, net::kOffMessage, net::kLenLongText);
  return rc;
}

int value_reply(Connection::State& s, char code, uint32_t* value) {
  Packet reply{};
  int rc = simple(s, code, nullptr, &reply);
  if (rc == kOk && value != nullptr) *value = reply_le(reply, net::kOffValue32, net::kLenValue32);
  return rc;
}

// A value request of the open session, its 32-bit answer read as signed into
// *out (when not null).
template <typename T>
int signed_value(Connection::State& s, char code, T* out) {
  return with_session(s, true, [&] {
    uint32_t v = 0;
    int rc = value_reply(s, code, &v);
    if (rc == kOk && out != nullptr) *out = static_cast<int32_t>(v);
    return rc;
  });
}

}  // namespace

int Connection::checkout(const CheckoutRequest& req, CheckoutResult* result) {
  if (!feature_ok(req.feature) || req.tokens < 1 ||
      req.criteria.size() > static_cast<size_t>(net::kMaxCriteria))
    return kInvalidArgument;
  for (const Criterion& c : req.criteria)
    if (c.value.size() > static_cast<size_t>(net::kLenCriterionValue)) return kInvalidArgument;
  CheckoutResult local;
  CheckoutResult* out = result != nullptr ? result : &local;
  *out = CheckoutResult{};
  State& s = *state_;
  return with_session(s, true, [&] { return checkout_locked(s, req, out); });
}

int give_back(Connection::State& s, const std::string& feature) {
  // The oldest grant of the feature is the one the server gives back. From
  // here on its return is the library's: the grant leaves the list before
  // anything is sent and never comes back to it, since a grant on the list
  // is asked for again from every new server. What the server has not
  // confirmed is unsettled (asked, unanswered: the same bytes go again) or
  // owed (not asked: a RETURN goes to the session that held it), and is
  // settled before the session's next request, the keep-alive's included.
  auto it = std::find_if(s.held.begin(), s.held.end(),
                         [&](const HeldGrant& g) { return g.feature == feature; });
  bool held = it != s.held.end();
  if (held) {
    bool here = !it->pending;
    s.held.erase(it);
    // Not asked for again since the session was registered anew: the
    // server in use does not hold it (a reclaim left unsettled that it
    // granted is given back when it is settled).
    if (!here) return kOk;
  }
  unsigned long session = s.session_no;
  auto owe = [&] {
    if (held) s.owed.push_back(OwedReturn{feature, session});
  };
  // A request left unsettled goes first, as it may change the list.
  int rc = settle(s);
  if (rc != kOk) {
    owe();
    return rc;
  }
  Packet reply{};
  bool renewed = false, unsettled = false;
  rc = request(s, net::kReturn, feature_fill(feature), &reply,
               Ask{false, &renewed, nullptr, &unsettled});
  if (rc != kOk) {
    if (!unsettled) owe();
    return rc;
  }
  if (renewed) return kOk;  // the session that held it is gone, and it with it
  char st = letter(reply);
  if (st == net::kStOk) return kOk;
  if (st == net::kStDead) return kNotLicensed;
  return other_letter(st);
}

int Connection::checkin(const std::string& feature) {
  if (!feature_ok(feature)) return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&] { return give_back(s, feature); });
}

int Connection::set_hold(long secs) {
  State& s = *state_;
  return with_session(s, true, [&]() -> int {
    Packet reply{};
    int rc = request(s, net::kSetHold, arg_fill(secs), &reply);
    if (rc != kOk) return rc;
    if (letter(reply) == net::kStFailed) return kDenied;
    return letter(reply) == net::kStOk ? kOk : other_letter(letter(reply));
  });
}

int Connection::get_hold(long* secs) { return signed_value(*state_, net::kGetHold, secs); }

int Connection::set_hold_by(uint32_t mask) {
  State& s = *state_;
  return with_session(s, true, [&] { return simple(s, net::kSetHoldBy, arg_fill(mask)); });
}

int Connection::get_hold_by(uint32_t* mask) {
  State& s = *state_;
  return with_session(s, true, [&] { return value_reply(s, net::kGetHoldBy, mask); });
}

int Connection::set_zombie(long secs) {
  State& s = *state_;
  return with_session(s, true, [&] { return simple(s, net::kSetZombie, arg_fill(secs)); });
}

int Connection::where(const std::string& feature, WhereInfo* out) {
  if (feature.size() > static_cast<size_t>(net::kLenFeature) || out == nullptr)
    return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&]() -> int {
    // WHERERU is answered before the session check and never recovers.
    Packet req = build_request(s, net::kWhereRU);
    net::field_put(req.b + net::kOffFeature, feature.c_str(), net::kLenFeature);
    Packet reply{};
    int rc = exchange(s, s.current.addr, req, &reply, s.opt.tries);
    if (rc != kOk) return rc;
    if (letter(reply) != net::kStHere) return other_letter(letter(reply));
    out->server = reply_text(reply, net::kOffHost, net::kLenHost);
    out->availability = static_cast<char>(reply.b[net::kOffStatus2]);
    out->master = static_cast<char>(reply.b[net::kOffMasterFlag]);
    out->available = reply_hex(reply, net::kOffWhereAvailable, net::kLenWhereAvailable);
    out->ready_secs = reply_hex(reply, net::kOffRemaining, net::kLenRemaining);
    out->peers = static_cast<int>(reply_le(reply, net::kOffPeerCount, net::kLenPeerCount));
    s.ready_secs = out->ready_secs;
    return kOk;
  });
}

int Connection::users(const std::string& feature, std::vector<UserRecord>* out) {
  if (!feature_ok(feature) || out == nullptr) return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&]() -> int {
    out->clear();
    long start = 1;
    for (int n = 0; n < kMaxRecords; ++n) {
      Packet reply{};
      int rc = request(s, net::kUlist, feature_fill(feature, start), &reply);
      if (rc != kOk) return rc;
      char st = letter(reply);
      // 'I': the start lies past the table's end, which ends the list too.
      if (st == net::kStInfoEnd || st == net::kStInfoNone) return kOk;
      if (st != net::kStOk) return other_letter(st);
      UserRecord rec;
      read_user_record(reply, &rec);
      if (rec.cid < start) return kError;  // the list must move forward
      out->push_back(rec);
      start = rec.cid + 1;
    }
    return kError;
  });
}

int Connection::features(std::vector<FeatureRecord>* out) {
  if (out == nullptr) return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&] { return enumerate(s, net::kFeatureInfo, "", out); });
}

int Connection::feature_info(const std::string& feature, FeatureRecord* out) {
  if (!feature_ok(feature) || out == nullptr) return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&]() -> int {
    Packet reply{};
    int rc = request(s, net::kFeatureInfo, feature_fill(feature), &reply);
    if (rc != kOk) return rc;
    if (letter(reply) != net::kStOk) return other_letter(letter(reply));
    read_feature_record(reply, out, false);
    return kOk;
  });
}

int Connection::packs(const std::string& feature, std::vector<FeatureRecord>* out) {
  if (feature.size() > static_cast<size_t>(net::kLenFeature) || out == nullptr)
    return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&] { return enumerate(s, net::kPackInfo, feature, out); });
}

int Connection::get_data(const std::string& name, std::string* text) {
  if (!feature_ok(name)) return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&]() -> int {
    Packet reply{};
    int rc = request(s, net::kGetData, feature_fill(name), &reply);
    if (rc != kOk) return rc;
    char st = letter(reply);
    if (st == net::kStNoData) return kCantRead;
    if (st != net::kStOk) return other_letter(st);
    if (text != nullptr) *text = reply_text(reply, net::kOffData, net::kMaxGetData);
    return kOk;
  });
}

namespace {

int put(Connection::State& s, const std::string& name, const std::string& text, uint32_t flags) {
  Packet reply{};
  auto fill = [&](Packet& p) {
    net::field_put(p.b + net::kOffFeature, name.c_str(), net::kLenFeature);
    net::le_put(p.b + net::kOffDataFlags, flags, net::kLenDataFlags);
    net::field_put(p.b + net::kOffData, text.c_str(), net::kMaxPutData);
  };
  int rc = request(s, net::kPutData, fill, &reply);
  if (rc != kOk) return rc;
  char st = letter(reply);
  if (st == net::kStNotStored) return kCantWrite;
  return st == net::kStOk ? kOk : other_letter(st);
}

}  // namespace

int Connection::put_data(const std::string& name, const std::string& text, bool raw) {
  // The text ends at its first zero byte on the wire: one inside it would
  // store a cut text while reporting success.
  if (!feature_ok(name) || text.size() > static_cast<size_t>(net::kMaxPutData) ||
      text.find('\0') != std::string::npos)
    return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&] { return put(s, name, text, raw ? net::kDataRaw : 0); });
}

int Connection::delete_data(const std::string& name) {
  if (!feature_ok(name)) return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&] { return put(s, name, "", net::kDataDelete); });
}

int Connection::log(const std::string& text) {
  State& s = *state_;
  return with_session(s, true,
                      [&] { return simple(s, net::kLogWithDateUser, arg_fill(0, &text)); });
}

int Connection::get_verbosity(int* level) {
  return signed_value(*state_, net::kGetVerbosity, level);
}

int Connection::set_verbosity(int level) {
  State& s = *state_;
  return administrative(s, &s.key_error,
                        [&] { return simple(s, net::kVerbose, arg_fill(level), nullptr, true); });
}

int Connection::zero_log() {
  State& s = *state_;
  return administrative(s, &s.key_error,
                        [&] { return simple(s, net::kZeroLog, nullptr, nullptr, true); });
}

int Connection::dump() {
  State& s = *state_;
  return administrative(s, &s.key_error,
                        [&] { return simple(s, net::kDump, nullptr, nullptr, true); });
}

int Connection::release(std::string* text) {
  State& s = *state_;
  return with_session(s, true, [&] { return text_reply(s, net::kRelease, text); });
}

int Connection::log_file(std::string* path) {
  State& s = *state_;
  return with_session(s, true, [&] { return text_reply(s, net::kGetLogFile, path); });
}

int Connection::shutdown() {
  State& s = *state_;
  return administrative(s, &s.key_error,
                        [&] { return simple(s, net::kDie, nullptr, nullptr, true); });
}

int Connection::bury(long cid) {
  if (cid <= 0) return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&]() -> int {
    // Burying the session itself is no administration.
    if (cid != s.cid) {
      int rc = admin_key_ready(s, &s.key_error);
      if (rc != kOk) return rc;
    }
    Packet reply{};
    int rc = simple(s, net::kBury, arg_fill(cid), &reply, true);
    // 'F': no session has that CID.
    return rc == kUnavailable ? static_cast<int>(kClientInvalid) : rc;
  });
}

int Connection::reread(std::string* text) {
  State& s = *state_;
  return administrative(s, &s.key_error, [&]() -> int {
    // Not asked as an administrative request: its 'e' carries the reason
    // the file was not taken, and only an 'e' without one is a refusal.
    Packet reply{};
    int rc = request(s, net::kReread, nullptr, &reply);
    if (rc != kOk) return rc;
    std::string said = reply_text(reply, net::kOffMessage, net::kLenLongText);
    if (text != nullptr) *text = said;
    char st = letter(reply);
    if (st == net::kStOk) return kOk;
    if (st == net::kStError) return said.empty() ? kNotAdmin : kError;
    return other_letter(st);
  });
}

namespace {

// The entries of a STATS page, in the order the server put them.
std::vector<KeyedCount> stats_entries(const Packet& p) {
  std::vector<KeyedCount> out;
  int n = static_cast<int>(reply_le(p, net::kOffStatsCount, 1));
  if (n > net::kMaxStatsEntries) n = net::kMaxStatsEntries;
  for (int i = 0; i < n; ++i) {
    const unsigned char* e = p.b + net::kOffStatsEntries + i * net::kLenStatsEntry;
    out.push_back({static_cast<char>(e[0]), net::le_get64(e + net::kLenStatsKey)});
  }
  return out;
}

// Where each key of a page goes in its record; keys of a later server that
// no row names are skipped.
template <typename Record>
struct StatKey {
  char key;
  uint64_t Record::*field;
};

constexpr StatKey<ServerStats> kServerKeys[] = {
    {net::kStatUptime, &ServerStats::uptime_secs},
    {net::kStatStarted, &ServerStats::started},
    {net::kStatResent, &ServerStats::resent},
    {net::kStatDropVersion, &ServerStats::dropped_version},
    {net::kStatDropFilter, &ServerStats::dropped_filter},
    {net::kStatDropClient, &ServerStats::dropped_client},
    {net::kStatDropLong, &ServerStats::dropped_long},
    {net::kStatDropPing, &ServerStats::dropped_ping},
    {net::kStatClients, &ServerStats::clients},
    {net::kStatClientsMax, &ServerStats::clients_max},
    {net::kStatZombies, &ServerStats::zombies_buried},
    {net::kStatHoldsExpired, &ServerStats::holds_expired},
    {net::kStatPeers, &ServerStats::peers},
    {net::kStatPeersUp, &ServerStats::peers_up},
    {net::kStatUsageEvents, &ServerStats::usage_events},
    {net::kStatUsageLost, &ServerStats::usage_lost},
    {net::kStatLimitSessions, &ServerStats::limit_sessions},
    {net::kStatLimitRate, &ServerStats::limit_rate},
    {net::kStatLimitReplies, &ServerStats::limit_replies},
    {net::kStatLimitTimers, &ServerStats::limit_timers},
    {net::kStatLimitData, &ServerStats::limit_data},
};

constexpr StatKey<FeatureStats> kFeatureKeys[] = {
    {net::kStatGrants, &FeatureStats::grants},      {net::kStatReturns, &FeatureStats::returns},
    {net::kStatDenials, &FeatureStats::denials},    {net::kStatQueued, &FeatureStats::queued},
    {net::kStatQueueNow, &FeatureStats::queue_now}, {net::kStatInUse, &FeatureStats::in_use},
};

template <typename Record, size_t N>
void read_page(const Packet& p, const StatKey<Record> (&keys)[N], Record* out) {
  for (const KeyedCount& e : stats_entries(p)) {
    for (const StatKey<Record>& k : keys) {
      if (k.key == e.key) out->*k.field = e.count;
    }
  }
}

}  // namespace

int Connection::stats(ServerStats* out) {
  if (out == nullptr) return kInvalidArgument;
  State& s = *state_;
  return with_session(s, true, [&]() -> int {
    *out = ServerStats{};
    for (long index = 0; index < net::kStatsFirstFeature + kMaxRecords; ++index) {
      Packet reply{};
      int rc = request(
          s, net::kStats,
          [index](Packet& p) { net::hex_put(p.b + net::kOffStatsIndex, index, net::kLenArg); },
          &reply);
      if (rc != kOk) return rc;
      char st = letter(reply);
      if (st == net::kStInfoEnd) return kOk;
      if (st != net::kStOk) return other_letter(st);
      switch (static_cast<char>(reply.b[net::kOffStatsKind])) {
        case net::kPageServer:
          out->master = static_cast<char>(reply.b[net::kOffMasterFlag]);
          read_page(reply, kServerKeys, out);
          break;
        case net::kPageRequests:
          out->requests = stats_entries(reply);
          break;
        case net::kPageReplies:
          out->replies = stats_entries(reply);
          break;
        case net::kPageFeature: {
          FeatureStats f;
          f.feature = reply_text(reply, net::kOffFeature, net::kLenFeature);
          read_page(reply, kFeatureKeys, &f);
          out->features.push_back(f);
          break;
        }
        default:
          break;  // a page of a later server
      }
    }
    return kError;
  });
}

std::string Connection::key_error() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->key_error;
}

const char* status_text(const Connection* conn, const char* server, const char* feature, int code) {
  tlmd::util::ApiInstance api{conn != nullptr ? conn->ready_secs() : 0};
  return tlmd::util::status_text(&api, server, feature, code);
}

size_t status_text_copy(const Connection* conn, const char* server, const char* feature, int code,
                        char* dest, size_t size) {
  tlmd::util::ApiInstance api{conn != nullptr ? conn->ready_secs() : 0};
  return tlmd::util::status_text_copy(&api, server, feature, code, dest, size);
}

}  // namespace tlm
