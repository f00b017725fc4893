#include "replica/copy.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "catalogue/catalogue.h"
#include "util/clock.h"
#include "util/keyfile.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::replica {

void RecordWriter::u8(uint32_t v) {
  if (len < kMaxRecord) b[len++] = static_cast<unsigned char>(v);
}

void RecordWriter::u16(uint32_t v) {
  u8(v & 0xff);
  u8(v >> 8 & 0xff);
}

void RecordWriter::u32(uint32_t v) {
  u16(v & 0xffff);
  u16(v >> 16);
}

void RecordWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v));
  u32(static_cast<uint32_t>(v >> 32));
}

void RecordWriter::text(const char* s) {
  size_t n = s != nullptr ? std::strlen(s) : 0;
  if (n > 255) n = 255;
  u8(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) u8(static_cast<unsigned char>(s[i]));
}

void RecordWriter::uvar(uint32_t v) {
  while (v >= 0x80) {
    u8((v & 0x7f) | 0x80);
    v >>= 7;
  }
  u8(v);
}

uint32_t RecordReader::uvar() {
  uint32_t v = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    uint32_t b = u8();
    v |= (b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  ok = false;
  return 0;
}

uint32_t RecordReader::u8() {
  if (left < 1) {
    ok = false;
    return 0;
  }
  --left;
  return *p++;
}

uint32_t RecordReader::u16() {
  uint32_t lo = u8();
  return lo | u8() << 8;
}

uint32_t RecordReader::u32() {
  uint32_t lo = u16();
  return lo | u16() << 16;
}

uint64_t RecordReader::u64() {
  uint64_t lo = u32();
  return lo | static_cast<uint64_t>(u32()) << 32;
}

std::string RecordReader::text() {
  size_t n = u8();
  if (n > left) {
    ok = false;
    return "";
  }
  std::string s(reinterpret_cast<const char*>(p), n);
  p += n;
  left -= n;
  return s;
}

namespace {

// A text read into a field of width characters: a longer one is a fault.
bool text_into(RecordReader& r, char* field, size_t width) {
  std::string s = r.text();
  if (!r.ok || s.size() > width || s.find('\0') != std::string::npos) return false;
  std::memcpy(field, s.data(), s.size());
  field[s.size()] = '\0';
  return true;
}

// With a group key, a session secret travels masked: XORed with a pad that
// a keyed hash of the session's identity gives (the group key, the CID, pid,
// handle, address and start), the same at both ends and for every record of
// the session, whose secret never changes. Without a key it travels as it
// is, as every other field does.
void mask_secret(unsigned char* secret, int32_t cid, const CopySession& cs) {
  const util::Secret& key = server.group_key;
  if (!key.set()) return;
  if (!util::crypto_ready()) return;
  RecordWriter who;
  who.u32(static_cast<uint32_t>(cid));
  who.u32(static_cast<uint32_t>(cs.s.pid));
  who.u32(static_cast<uint32_t>(cs.s.handle));
  who.u32(cs.s.addr.w[0]);
  who.u64(static_cast<uint64_t>(cs.started_wall));
  unsigned char pad[net::kLenSecret];
  crypto_generichash(pad, sizeof pad, who.b, who.len, key.b, key.len);
  for (size_t i = 0; i < sizeof pad; ++i) secret[i] ^= pad[i];
  sodium_memzero(pad, sizeof pad);
}

// The fields of a grant or ungrant record after the CID.
void put_pack_slot(RecordWriter& w, const CopyGrant& g) {
  w.u32(static_cast<uint32_t>(g.number));
  w.u32(static_cast<uint32_t>(g.subnumber));
  w.u32(static_cast<uint32_t>(g.slot));
}

bool read_pack_slot(RecordReader& r, CopyGrant* g) {
  g->number = static_cast<int32_t>(r.u32());
  g->subnumber = static_cast<int32_t>(r.u32());
  g->slot = static_cast<int32_t>(r.u32());
  return r.ok;
}

bool read_session(RecordReader& r, Copy& copy) {
  int32_t cid = static_cast<int32_t>(r.u16());
  CopySession in;
  clients::SessionCopy& s = in.s;
  s.pid = static_cast<int32_t>(r.u32());
  s.handle = static_cast<int32_t>(r.u32());
  s.addr = util::addr_from(r.u32());
  s.init_port = static_cast<uint16_t>(r.u16());
  s.state = static_cast<int32_t>(r.u8());
  s.departed = r.u8() != 0;
  s.zombie_secs = static_cast<int32_t>(r.u32());
  s.hold_secs = static_cast<int32_t>(r.u32());
  in.hold_left = static_cast<int32_t>(r.u32());
  s.holdby = r.u32();
  in.started_wall = static_cast<int64_t>(r.u64());
  s.has_secret = r.u8() != 0;
  if (s.has_secret) {
    if (r.left < sizeof s.secret) return false;
    std::memcpy(s.secret, r.p, sizeof s.secret);
    r.p += sizeof s.secret;
    r.left -= sizeof s.secret;
  }
  // The pad needs the identity, read before the names.
  if (s.has_secret) mask_secret(s.secret, cid, in);
  if (!text_into(r, s.who.user, util::kUserWidth) || !text_into(r, s.who.host, util::kHostWidth) ||
      !text_into(r, s.who.display, util::kDisplayWidth))
    return false;
  if (!r.ok || cid <= 0 || cid >= clients::kMaxClients ||
      (s.state != clients::kActive && s.state != clients::kHeld && s.state != clients::kDead))
    return false;
  auto found = copy.sessions.find(cid);
  if (found == copy.sessions.end()) {
    copy.sessions.emplace(cid, std::move(in));
    return true;
  }
  CopySession& have = found->second;
  // Another session in the same record: the old one's grants went before it.
  // (Not told by its start, a wall-clock date that moves when the master's
  // clock is stepped.)
  bool same = have.s.pid == s.pid && have.s.handle == s.handle &&
              util::addr_equal(have.s.addr, s.addr) && have.s.init_port == s.init_port;
  if (!same) have.grants.clear();
  have.s = s;
  have.hold_left = in.hold_left;
  have.started_wall = in.started_wall;
  return true;
}

// Applies a grant (grant) or a grant gone back to the copy. One that names
// a session or grant the copy lacks is counted and changes nothing.
void apply_grant(Copy& copy, int32_t cid, CopyGrant&& g, bool grant) {
  auto found = copy.sessions.find(cid);
  if (found == copy.sessions.end()) {
    ++copy.faults;
    return;
  }
  std::vector<CopyGrant>& grants = found->second.grants;
  if (grant) {
    grants.push_back(std::move(g));
    return;
  }
  for (auto it = grants.begin(); it != grants.end(); ++it) {
    if (it->slot == g.slot && it->number == g.number && it->subnumber == g.subnumber &&
        it->feature == g.feature) {
      grants.erase(it);
      return;
    }
  }
  ++copy.faults;
}

bool read_grant(RecordReader& r, Copy& copy, bool grant) {
  int32_t cid = static_cast<int32_t>(r.u16());
  CopyGrant g;
  if (!read_pack_slot(r, &g)) return false;
  if (grant) {
    g.tokens = static_cast<int32_t>(r.u32());
    g.shared = r.u8() != 0;
  }
  g.feature = r.text();
  if (!r.ok || g.feature.empty() || g.feature.size() > catalogue::kMaxFeatureName) return false;
  apply_grant(copy, cid, std::move(g), grant);
  return true;
}

bool read_pack(RecordReader& r, Copy& copy) {
  uint32_t ref = r.uvar();
  PackKey key;
  key.number = static_cast<int32_t>(r.uvar());
  key.subnumber = static_cast<int32_t>(r.uvar());
  key.feature = r.text();
  if (!r.ok || ref >= kMaxPackRefs || key.feature.empty() ||
      key.feature.size() > catalogue::kMaxFeatureName)
    return false;
  if (copy.packs.size() <= ref) copy.packs.resize(ref + 1);
  copy.packs[ref] = std::move(key);
  return true;
}

// A compact grant names a pack the copy was told of, or it cannot be read.
bool read_grant_ref(RecordReader& r, Copy& copy, bool grant) {
  int32_t cid = static_cast<int32_t>(r.u16());
  uint32_t ref = r.uvar();
  CopyGrant g;
  g.slot = static_cast<int32_t>(r.uvar());
  if (grant) {
    g.tokens = static_cast<int32_t>(r.uvar());
    g.shared = r.u8() != 0;
  }
  if (!r.ok || ref >= copy.packs.size() || copy.packs[ref].feature.empty()) return false;
  const PackKey& key = copy.packs[ref];
  g.feature = key.feature;
  g.number = key.number;
  g.subnumber = key.subnumber;
  apply_grant(copy, cid, std::move(g), grant);
  return true;
}

}  // namespace

void put_session(RecordWriter& w, int32_t cid, const CopySession& cs) {
  const clients::SessionCopy& s = cs.s;
  w.u8(kRecSession);
  w.u16(static_cast<uint32_t>(cid));
  w.u32(static_cast<uint32_t>(s.pid));
  w.u32(static_cast<uint32_t>(s.handle));
  w.u32(s.addr.w[0]);
  w.u16(s.init_port);
  w.u8(static_cast<uint32_t>(s.state));
  w.u8(s.departed ? 1 : 0);
  w.u32(static_cast<uint32_t>(s.zombie_secs));
  w.u32(static_cast<uint32_t>(s.hold_secs));
  w.u32(static_cast<uint32_t>(cs.hold_left));
  w.u32(s.holdby);
  w.u64(static_cast<uint64_t>(cs.started_wall));
  w.u8(s.has_secret ? 1 : 0);
  if (s.has_secret) {
    unsigned char secret[sizeof s.secret];
    std::memcpy(secret, s.secret, sizeof secret);
    mask_secret(secret, cid, cs);
    for (unsigned char c : secret) w.u8(c);
    sodium_memzero(secret, sizeof secret);
  }
  w.text(s.who.user);
  w.text(s.who.host);
  w.text(s.who.display);
}

void put_end(RecordWriter& w, int32_t cid) {
  w.u8(kRecEnd);
  w.u16(static_cast<uint32_t>(cid));
}

void put_grant(RecordWriter& w, int32_t cid, const CopyGrant& g) {
  w.u8(kRecGrant);
  w.u16(static_cast<uint32_t>(cid));
  put_pack_slot(w, g);
  w.u32(static_cast<uint32_t>(g.tokens));
  w.u8(g.shared ? 1 : 0);
  w.text(g.feature.c_str());
}

void put_ungrant(RecordWriter& w, int32_t cid, const CopyGrant& g) {
  w.u8(kRecUngrant);
  w.u16(static_cast<uint32_t>(cid));
  put_pack_slot(w, g);
  w.text(g.feature.c_str());
}

void put_reset(RecordWriter& w) { w.u8(kRecReset); }

void put_pack(RecordWriter& w, uint32_t ref, const PackKey& key) {
  w.u8(kRecPack);
  w.uvar(ref);
  w.uvar(static_cast<uint32_t>(key.number));
  w.uvar(static_cast<uint32_t>(key.subnumber));
  w.text(key.feature.c_str());
}

void put_grant_ref(RecordWriter& w, int32_t cid, uint32_t ref, const CopyGrant& g) {
  w.u8(kRecGrantRef);
  w.u16(static_cast<uint32_t>(cid));
  w.uvar(ref);
  w.uvar(static_cast<uint32_t>(g.slot));
  w.uvar(static_cast<uint32_t>(g.tokens));
  w.u8(g.shared ? 1 : 0);
}

void put_ungrant_ref(RecordWriter& w, int32_t cid, uint32_t ref, int32_t slot) {
  w.u8(kRecUngrantRef);
  w.u16(static_cast<uint32_t>(cid));
  w.uvar(ref);
  w.uvar(static_cast<uint32_t>(slot));
}

bool apply_record(Copy& copy, RecordReader& r) {
  switch (r.u8()) {
    case kRecSession:
      return read_session(r, copy);
    case kRecEnd: {
      int32_t cid = static_cast<int32_t>(r.u16());
      if (!r.ok) return false;
      copy.sessions.erase(cid);
      return true;
    }
    case kRecGrant:
      return read_grant(r, copy, true);
    case kRecUngrant:
      return read_grant(r, copy, false);
    case kRecReset:
      copy.sessions.clear();
      copy.packs.clear();
      return r.ok;
    case kRecPack:
      return read_pack(r, copy);
    case kRecGrantRef:
      return read_grant_ref(r, copy, true);
    case kRecUngrantRef:
      return read_grant_ref(r, copy, false);
    default:
      return false;
  }
}

bool skip_record(RecordReader& r) {
  // A compact grant is read past without the pack it names.
  unsigned char kind = r.left > 0 ? r.p[0] : 0;
  if (kind == kRecGrantRef || kind == kRecUngrantRef) {
    r.u8();
    r.u16();
    r.uvar();
    r.uvar();
    if (kind == kRecGrantRef) {
      r.uvar();
      r.u8();
    }
    return r.ok;
  }
  // Any other is read in full into a scratch copy, thrown away.
  Copy scratch;
  return apply_record(scratch, r);
}

Taken take_records(Copy& copy, uint64_t gen, uint64_t first, int count, const unsigned char* p,
                   size_t len) {
  if (!copy.valid || copy.gen != gen) return Taken::kOtherGen;
  if (first == 0 || first > copy.applied + 1) return Taken::kGap;
  RecordReader r{p, len};
  uint64_t seq = first;
  for (int i = 0; i < count; ++i, ++seq) {
    bool read = seq <= copy.applied ? skip_record(r) : apply_record(copy, r);
    if (!read) {
      copy.valid = false;
      return Taken::kBad;
    }
    if (seq > copy.applied) copy.applied = seq;
  }
  return Taken::kApplied;
}

bool take_part(Assembly& a, uint64_t gen, uint64_t at, int part, int parts, int count,
               const unsigned char* p, size_t len) {
  if (parts < 1 || parts > kMaxParts || part < 0 || part >= parts || count < 0) return false;
  if (a.gen != gen || a.at != at || a.parts != parts) {
    a = Assembly{};
    a.gen = gen;
    a.at = at;
    a.parts = parts;
    a.got.assign(static_cast<size_t>(parts), {});
  }
  std::vector<unsigned char>& got = a.got[static_cast<size_t>(part)];
  if (!got.empty()) return a.have == a.parts;
  got.reserve(2 + len);
  got.push_back(static_cast<unsigned char>(count & 0xff));
  got.push_back(static_cast<unsigned char>(count >> 8 & 0xff));
  got.insert(got.end(), p, p + len);
  return ++a.have == a.parts;
}

int first_missing(const Assembly& a) {
  for (size_t i = 0; i < a.got.size(); ++i)
    if (a.got[i].empty()) return static_cast<int>(i);
  return 0;
}

bool build_copy(const Assembly& a, Copy* out) {
  if (a.parts == 0 || a.have != a.parts) return false;
  Copy fresh;
  for (const std::vector<unsigned char>& part : a.got) {
    int count = part[0] | part[1] << 8;
    RecordReader r{part.data() + 2, part.size() - 2};
    for (int i = 0; i < count; ++i)
      if (!apply_record(fresh, r)) return false;
  }
  fresh.gen = a.gen;
  fresh.applied = a.at;
  fresh.valid = true;
  *out = std::move(fresh);
  return true;
}

CopySession session_of(long cid, time_t now, bool with_grants) {
  CopySession cs;
  cs.s = clients::copy_session(cid);
  cs.hold_left = cs.s.hold_until > now ? static_cast<int32_t>(cs.s.hold_until - now) : 0;
  cs.started_wall = static_cast<int64_t>(util::wall_of(cs.s.started_time));
  if (!with_grants) return cs;
  for (const catalogue::Grant_t* g = clients::client_table.rec[cid].grants; g != nullptr;
       g = g->next) {
    const catalogue::Pack* p = g->pack;
    CopyGrant cg;
    cg.feature = p->name;
    cg.number = p->number;
    cg.subnumber = p->subnumber;
    cg.slot = static_cast<int32_t>(g->slot);
    if (g->slot >= 1 && g->slot < p->numslots) {
      cg.tokens = p->slots[g->slot].ntokens;
      cg.shared = p->slots[g->slot].user != nullptr;
    }
    cs.grants.push_back(std::move(cg));
  }
  return cs;
}

Copy copy_of_books(time_t now) {
  Copy copy;
  const clients::ClientTable& t = clients::client_table;
  for (long cid = 1; t.rec != nullptr && cid < t.size; ++cid) {
    if (t.rec[cid].state == clients::kFree) continue;
    copy.sessions.emplace(static_cast<int32_t>(cid), session_of(cid, now));
  }
  return copy;
}

std::string copy_text(const Copy& copy) {
  std::string out;
  char line[400];
  for (const auto& [cid, cs] : copy.sessions) {
    const clients::SessionCopy& s = cs.s;
    char a[16];
    std::snprintf(line, sizeof line, "session %d state=%d pid=%d/%s/%d user=%s host=%s%s%s\n", cid,
                  s.state, s.pid, util::addr_text(s.addr, a), s.handle, s.who.user, s.who.host,
                  s.departed ? " departed" : "", s.has_secret ? " secret" : "");
    out += line;
    for (const CopyGrant& g : cs.grants) {
      std::snprintf(line, sizeof line, "  grant %s/%d.%d slot=%d tokens=%d%s\n", g.feature.c_str(),
                    g.number, g.subnumber, g.slot, g.tokens, g.shared ? " shared" : "");
      out += line;
    }
  }
  return out;
}

}  // namespace tlmd::replica
