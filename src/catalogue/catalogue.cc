#include "catalogue/catalogue.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "log/log.h"
#include "util/mem.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::catalogue {

CatalogueState state;
CatalogueHooks catalogue_hooks;

namespace {

// The status returned for a pack whose id its feature already has.
constexpr int kDuplicateId = -52;
// LID set growth step: 32 words of 32 identifiers.
constexpr long kLidWordStep = 32;
constexpr uint32_t kFullWord = 0xFFFFFFFFu;
// The most words the set may have while every identifier fits in int32_t.
constexpr long kMaxLidWords = 0x7FFFFFFFL / 32;

// One field of the vendor data that the selection criteria can name.
struct VendorField {
  const char* name;
  int width;
  int start;
};
constexpr VendorField kVendorFields[] = {
    {"majorrelease", 2, 0},
    {"minorrelease", 2, 2},
    {"sec_maj_rel", 2, 4},
    {"sec_min_rel", 2, 6},
};
constexpr int kNumVendorFields = sizeof kVendorFields / sizeof kVendorFields[0];
// Characters of a criterion's value; the packet field need not be terminated.
constexpr size_t kCriterionValueMax = net::kLenCriterionValue;

// Byte-for-byte order of two names, the bytes taken as unsigned: negative,
// 0 or positive.
int name_order(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return static_cast<int>(*x) - static_cast<int>(*y);
}

bool same_name(const char* a, const char* b) {
  return a != nullptr && b != nullptr && name_order(a, b) == 0;
}

// A copy of text (freed with mem_free) cut to at most width bytes, or nullptr when
// memory is short.
char* copy_text(const char* text, size_t width) {
  char* copy = util::wrm_mkstr(text);
  if (copy != nullptr && std::strlen(copy) > width) copy[width] = '\0';
  return copy;
}

// Frees a pack's slot array with any User_t on its slots.
void free_slots(Pack* pack) {
  if (pack->slots != nullptr) {
    for (long i = 0; i < pack->numslots; ++i) util::mem_free(pack->slots[i].user);
  }
  util::mem_free(pack->slots);
  pack->slots = nullptr;
}

// Frees a pack that is in no list, with everything it owns.
void free_pack(Pack* pack) {
  util::mem_free(pack->name);
  util::mem_free(pack->alias);
  util::mem_free(pack->vendordata);
  free_slots(pack);
  util::mem_free(pack->servers);
  pack->~Pack();
  util::mem_free(pack);
}

// A zeroed pack, or nullptr (logged) when memory is short.
Pack* allocPack() {
  void* block = util::mem_malloc(sizeof(Pack));
  if (block == nullptr) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "allocPack: Pack alloc failed");
    return nullptr;
  }
  return new (block) Pack{};
}

// A zeroed feature, or nullptr (logged) when memory is short.
Feature* allocFeature() {
  auto* feature = static_cast<Feature*>(util::mem_calloc(1, sizeof(Feature)));
  if (feature == nullptr && logging::logs(logging::Level::kErrors))
    logging::log_event(0, nullptr, 1, "allocFeature: Feature alloc failed");
  return feature;
}

// A new feature named name, not yet linked; nullptr (logged) on failure.
Feature* newFeature(const char* name) {
  Feature* feature = allocFeature();
  if (feature == nullptr) return nullptr;
  feature->name = util::wrm_mkstr(name);
  if (feature->name == nullptr) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "newFeature wrm_mkstr(name)");
    util::mem_free(feature);
    return nullptr;
  }
  return feature;
}

// Copies the texts of spec into pack; false (logged) when memory is short.
bool copy_pack_texts(Pack* pack, const PackSpec& spec) {
  pack->name = copy_text(spec.feature, kMaxFeatureName);
  if (pack->name == nullptr) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "add_pack wrm_mkstr(name)");
    return false;
  }
  if (spec.alias != nullptr) {
    pack->alias = copy_text(spec.alias, kMaxAlias);
    if (pack->alias == nullptr) {
      if (logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "Alloc failed in %s", "add_pack wrm_mkstr(alias)");
      return false;
    }
  }
  if (spec.vendordata != nullptr) {
    pack->vendordata = copy_text(spec.vendordata, kMaxVendorData);
    if (pack->vendordata == nullptr) {
      if (logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "Alloc failed in %s", "add_pack wrm_mkstr(vendordata)");
      return false;
    }
  }
  return true;
}

// Enters the pack's servers in the peer table and keeps them, in the
// source's order, in a list closed by an empty entry. Without memory for the
// list the pack goes on without one.
void make_server_list(Pack* pack, const PackSpec& spec) {
  int count = spec.servers != nullptr && spec.nservers > 0 ? spec.nservers : 0;
  pack->nservers = count;
  pack->servers =
      static_cast<Servers_t*>(util::mem_calloc(static_cast<size_t>(count) + 1, sizeof(Servers_t)));
  if (pack->servers == nullptr && logging::logs(logging::Level::kErrors))
    logging::log_event(0, nullptr, 1, "Alloc failed: unable to add server list");
  for (int i = 0; i < count; ++i) {
    redundancy::Peer_t* peer = catalogue_hooks.enter_server != nullptr
                                   ? catalogue_hooks.enter_server(spec.servers[i])
                                   : nullptr;
    if (pack->servers != nullptr) pack->servers[i].peer = peer;
  }
}

void free_feature(Feature* feature) {
  util::mem_free(feature->name);
  util::mem_free(feature);
}

// The feature named name, created and linked in name order when there is
// none; nullptr (logged) when it cannot be made. The name index gives the
// feature that follows the new one, and so its place in the list.
Feature* feature_for(const char* name) {
  auto& index = state.features_by_name;
  auto after = index.lower_bound(name);
  if (after != index.end() && name_order(after->first, name) == 0) return after->second;
  Feature* feature = newFeature(name);
  if (feature == nullptr) return nullptr;
  try {
    after = index.emplace_hint(after, feature->name, feature);
  } catch (const std::bad_alloc&) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "allocFeature: Feature alloc failed");
    free_feature(feature);
    return nullptr;
  }
  Feature** link = after == index.begin() ? &state.features : &std::prev(after)->second->next;
  feature->next = *link;
  *link = feature;
  return feature;
}

// Makes room in the pack's slot sets for numslots slots; false when memory
// is short (the sets may have grown, which is harmless: no slot is entered).
bool reserve_slot_sets(Pack* pack, long numslots) {
  try {
    util::bits_reserve(pack->free_slots, numslots);
    util::bits_reserve(pack->set_aside_slots, numslots);
    util::bits_reserve(pack->shared_slots, numslots);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Enters the slots from first up to the pack's numslots as free: only once
// the array holds them, since the sets may name no slot past it.
void enter_free_slots(Pack* pack, long first) {
  for (long i = first < 1 ? 1 : first; i < pack->numslots; ++i) util::bits_add(pack->free_slots, i);
}

// Puts a slot in the pack's sets that its fields call for.
void index_slot(Pack* pack, long slot) {
  const Slot_t& s = pack->slots[slot];
  if (slot_is_free(s))
    util::bits_add(pack->free_slots, slot);
  else
    util::bits_remove(pack->free_slots, slot);
  if (s.resv_cid != 0 || s.resv_since != 0)
    util::bits_add(pack->set_aside_slots, slot);
  else
    util::bits_remove(pack->set_aside_slots, slot);
  if (s.user != nullptr)
    util::bits_add(pack->shared_slots, slot);
  else
    util::bits_remove(pack->shared_slots, slot);
}

bool valid_slot(const Pack* pack, long slot) {
  return pack != nullptr && pack->slots != nullptr && slot >= 1 && slot < pack->numslots;
}

// The place of a new pack in its feature's list, found through the id
// index: the link that must point at it.
Pack** pack_link(Feature* feature,
                 std::map<std::pair<const Feature*, uint32_t>, Pack*>::iterator after) {
  if (after == state.packs_by_id.begin()) return &feature->packs;
  auto before = std::prev(after);
  return before->first.first == feature ? &before->second->next : &feature->packs;
}

// The text of a vendor-data field: the part of vendordata the field covers,
// cut where the vendor data ends; empty without vendor data.
struct FieldText {
  const char* text;
  size_t len;
};
FieldText vendor_field(const char* vendordata, const VendorField& field) {
  if (vendordata == nullptr) return {"", 0};
  size_t len = strnlen(vendordata, static_cast<size_t>(field.start + field.width));
  size_t start = static_cast<size_t>(field.start);
  if (len <= start) return {"", 0};
  return {vendordata + start, len - start};
}

// Plain lexicographic order of two byte texts, bytes taken as unsigned.
int text_order(const char* a, size_t alen, const char* b, size_t blen) {
  size_t n = alen < blen ? alen : blen;
  int order = n == 0 ? 0 : std::memcmp(a, b, n);
  if (order != 0) return order;
  if (alen == blen) return 0;
  return alen < blen ? -1 : 1;
}

// True when needle occurs in haystack; an empty needle occurs everywhere.
bool text_contains(const char* haystack, size_t hlen, const char* needle, size_t nlen) {
  if (nlen == 0) return true;
  for (size_t i = 0; i + nlen <= hlen; ++i) {
    if (std::memcmp(haystack + i, needle, nlen) == 0) return true;
  }
  return false;
}

// True when the pack satisfies one criterion whose type is not 0.
bool criterion_holds(const Criterion& c, const Pack& pack) {
  if ((c.type & net::kCriterionVendor) == 0) return false;
  int k = c.type - net::kCriterionVendor;
  if (k < 1 || k > kNumVendorFields) return false;
  FieldText field = vendor_field(pack.vendordata, kVendorFields[k - 1]);
  size_t vlen = strnlen(c.value, kCriterionValueMax);
  int order = text_order(field.text, field.len, c.value, vlen);
  switch (c.op) {
    case net::kOpAny:
      return true;
    case net::kOpLess:
      return order < 0;
    case net::kOpLessEqual:
      return order <= 0;
    case net::kOpEqual:
      return order == 0;
    case net::kOpGreaterEqual:
      return order >= 0;
    case net::kOpGreater:
      return order > 0;
    case net::kOpWithin:
      return text_contains(c.value, vlen, field.text, field.len);
    case net::kOpContains:
      return text_contains(field.text, field.len, c.value, vlen);
    default:
      return false;
  }
}

}  // namespace

bool NameLess::operator()(const char* a, const char* b) const { return name_order(a, b) < 0; }

namespace {

void pack_names(const Pack* pack, const char** name, const char** alias) {
  *name = pack->name;
  *alias = pack->alias;
}

}  // namespace

void init_catalogue() { logging::log_hooks.pack_names = pack_names; }

void reset_catalogue() {
  Feature* feature = state.features;
  while (feature != nullptr) {
    Feature* next_feature = feature->next;
    Pack* pack = feature->packs;
    while (pack != nullptr) {
      Pack* next_pack = pack->next;
      free_pack(pack);
      pack = next_pack;
    }
    if (catalogue_hooks.drop_feature != nullptr) catalogue_hooks.drop_feature(feature);
    free_feature(feature);
    feature = next_feature;
  }
  util::mem_free(state.lid_words);
  state = CatalogueState{};
}

int add_pack(const PackSpec& spec) {
  if (spec.feature == nullptr) return -1;
  Pack* pack = allocPack();
  if (pack == nullptr) return -1;
  if (!copy_pack_texts(pack, spec)) {
    free_pack(pack);
    return -1;
  }
  pack->number = spec.number;
  pack->subnumber = spec.subnumber;
  pack->id = spec.id;
  pack->licenses = spec.licenses;
  pack->softlimit = spec.softlimit;

  pack->slots = static_cast<Slot_t*>(util::mem_calloc(kFirstSlots, sizeof(Slot_t)));
  if (pack->slots == nullptr) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed: unable to create feature slots");
    free_pack(pack);
    return -1;
  }
  pack->numslots = kFirstSlots;
  if (!reserve_slot_sets(pack, kFirstSlots)) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed: unable to create feature slots");
    free_pack(pack);
    return -1;
  }
  enter_free_slots(pack, 1);
  make_server_list(pack, spec);
  pack->totalresv =
      catalogue_hooks.reserved_for != nullptr ? catalogue_hooks.reserved_for(*pack) : 0;

  Feature* feature = feature_for(pack->name);
  if (feature == nullptr) {
    free_pack(pack);
    return -1;
  }

  auto& by_id = state.packs_by_id;
  auto after = by_id.lower_bound({feature, pack->id});
  if (after != by_id.end() &&
      after->first == std::pair<const Feature*, uint32_t>{feature, pack->id}) {
    const Pack* other = after->second;
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(
          0, nullptr, 1, "Duplicate License%s Pack %s rejected: same ID as Pack %02d.%d", "",
          spec.source_name != nullptr ? spec.source_name : "", other->number, other->subnumber);
    free_pack(pack);
    return kDuplicateId;
  }
  try {
    after = by_id.emplace_hint(after, std::pair<const Feature*, uint32_t>{feature, pack->id}, pack);
  } catch (const std::bad_alloc&) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "allocPack: Pack alloc failed");
    free_pack(pack);
    return -1;
  }
  Pack** link = pack_link(feature, after);
  pack->next = *link;
  *link = pack;
  pack->feature = feature;
  return 0;
}

namespace {

// True when the server lists of a and b name the same peers in order.
bool same_servers(const Pack& a, const Pack& b) {
  if (a.nservers != b.nservers) return false;
  if (a.servers == nullptr || b.servers == nullptr) return a.servers == b.servers;
  for (int i = 0; i < a.nservers; ++i)
    if (a.servers[i].peer != b.servers[i].peer) return false;
  return true;
}

bool same_text(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

int update_pack(Pack* pack, const PackSpec& spec) {
  // The new texts and server list are made aside first, so that a shortage
  // leaves the pack whole.
  Pack fresh{};
  bool made = copy_pack_texts(&fresh, spec);
  if (made) {
    make_server_list(&fresh, spec);
    made = fresh.servers != nullptr;
  }
  if (!made) {
    util::mem_free(fresh.name);
    util::mem_free(fresh.alias);
    util::mem_free(fresh.vendordata);
    util::mem_free(fresh.servers);
    return -1;
  }
  bool differs = pack->retired || pack->licenses != spec.licenses ||
                 pack->softlimit != spec.softlimit || pack->number != spec.number ||
                 pack->subnumber != spec.subnumber || !same_text(pack->alias, fresh.alias) ||
                 !same_text(pack->vendordata, fresh.vendordata) || !same_servers(*pack, fresh);
  std::swap(pack->alias, fresh.alias);
  std::swap(pack->vendordata, fresh.vendordata);
  std::swap(pack->servers, fresh.servers);
  pack->nservers = fresh.nservers;
  pack->licenses = spec.licenses;
  pack->softlimit = spec.softlimit;
  pack->number = spec.number;
  pack->subnumber = spec.subnumber;
  if (pack->retired) --state.retired_packs;
  pack->retired = false;
  util::mem_free(fresh.name);
  util::mem_free(fresh.alias);
  util::mem_free(fresh.vendordata);
  util::mem_free(fresh.servers);
  // The feature's summary texts may point at the texts just freed.
  pack->feature->alias = nullptr;
  pack->feature->vendordata = nullptr;
  return differs ? 1 : 0;
}

void retire_pack(Pack* pack) {
  if (!pack->retired) ++state.retired_packs;
  pack->retired = true;
  pack->licenses = 0;
  pack->softlimit = 0;
}

int sweep_retired_packs() {
  int freed = 0;
  for (Feature* f = state.features; f != nullptr && state.retired_packs > 0; f = f->next) {
    Pack* p = f->packs;
    while (p != nullptr) {
      Pack* next = p->next;
      if (p->retired && util::bits_count(p->free_slots) == p->numslots - 1) {
        if (logging::logs(logging::Level::kErrors))
          logging::log_event(0, p, 1, "Pack removed from the catalogue");
        unlink_pack(p);
        ++freed;
      }
      p = next;
    }
  }
  return freed;
}

void unlink_pack(Pack* pack) {
  if (pack == nullptr) return;
  if (pack->retired) --state.retired_packs;

  Feature* feature = pack->feature;
  if (feature != nullptr) {
    Pack** link = &feature->packs;
    while (*link != nullptr && *link != pack) link = &(*link)->next;
    if (*link == pack) *link = pack->next;
    auto it = state.packs_by_id.find({feature, pack->id});
    if (it != state.packs_by_id.end() && it->second == pack) state.packs_by_id.erase(it);
    // The summary texts may point into this pack.
    feature->alias = nullptr;
    feature->vendordata = nullptr;
  }
  free_pack(pack);
}

bool names_pack(const char* name, const Pack& pack) {
  return same_name(name, pack.name) || same_name(name, pack.alias);
}

Feature* find_feature(const char* name) {
  if (name == nullptr) return nullptr;
  auto it = state.features_by_name.find(name);
  return it != state.features_by_name.end() ? it->second : nullptr;
}

Feature* feature_by_ordinal(long n) {
  if (n < 1) return nullptr;
  Feature* f = state.features;
  for (long i = 1; f != nullptr && i < n; ++i) f = f->next;
  return f;
}

Pack* first_pack(const char* feature) {
  Feature* f = find_feature(feature);
  return f != nullptr ? f->packs : nullptr;
}

Pack* pack_by_number(const char* feature, int32_t number, int32_t subnumber) {
  for (Pack* p = first_pack(feature); p != nullptr; p = p->next) {
    if (p->number == number && p->subnumber == subnumber) return p;
  }
  return nullptr;
}

Pack* pack_of_feature(const char* feature, long n) {
  if (n < 1) return nullptr;
  Pack* p = first_pack(feature);
  for (long i = 1; p != nullptr && i < n; ++i) p = p->next;
  return p;
}

Pack* pack_by_ordinal(long n) {
  if (n < 1) return nullptr;
  long i = 0;
  for (Feature* f = state.features; f != nullptr; f = f->next) {
    for (Pack* p = f->packs; p != nullptr; p = p->next) {
      if (++i == n) return p;
    }
  }
  return nullptr;
}

void set_master(Pack* pack, const net::Addr_t& master) {
  if (pack != nullptr) pack->master = master;
}

void slot_use(const LedgerKey& key, Pack* pack, long slot, int32_t delta) {
  if (pack == nullptr || slot < 1 || slot >= pack->numslots) return;
  Slot_t& s = pack->slots[slot];
  Feature* f = pack->feature;
  if (s.resv != nullptr) {
    pack->in_use_resv.add(key, delta);
    if (f != nullptr) f->in_use_resv.add(key, delta);
  } else {
    pack->inuse_free.add(key, delta);
    if (f != nullptr) f->inuse_free.add(key, delta);
  }
  if (s.ntokens == 0 && delta > 0) {
    s.lid = lid_alloc();
    // The slot goes on without an identifier.
    if (s.lid == 0 && logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "slot_use lid_alloc");
  }
  s.ntokens.add(key, delta);
  if (s.ntokens == 0) {
    s.resv = nullptr;
    lid_free(s.lid);
    s.lid = 0;
  }
}

int32_t lid_alloc() {
  // The lowest word that is not full holds the lowest free identifier.
  long w = util::bits_next(state.open_lid_words, 0);
  if (w >= 0 && w < state.lid_nwords) {
    uint32_t word = state.lid_words[w];
    int bit = __builtin_ctz(~word);
    word |= 1u << bit;
    state.lid_words[w] = word;
    if (word == kFullWord) util::bits_remove(state.open_lid_words, w);
    return static_cast<int32_t>(w * 32 + bit);
  }
  long old_words = state.lid_nwords;
  if (old_words > kMaxLidWords - kLidWordStep) return 0;
  try {
    util::bits_reserve(state.open_lid_words, old_words + kLidWordStep);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  void* block = util::grow_array(state.lid_words, sizeof(uint32_t), static_cast<size_t>(old_words),
                                 static_cast<size_t>(old_words + kLidWordStep));
  if (block == nullptr) return 0;
  state.lid_words = static_cast<uint32_t*>(block);
  state.lid_nwords = old_words + kLidWordStep;
  // The new words hold one or two identifiers: none is full.
  for (long i = old_words; i < state.lid_nwords; ++i) util::bits_add(state.open_lid_words, i);
  if (old_words == 0) {
    // Identifier 0 means "none": it is marked used once and never handed out.
    state.lid_words[0] = 0x3u;
    return 1;
  }
  state.lid_words[old_words] = 1u;
  return static_cast<int32_t>(old_words * 32);
}

void lid_free(int32_t lid) {
  // 0 is never handed out, so freeing it (a slot whose set could not grow)
  // must not make it available.
  if (lid <= 0 || lid / 32 >= state.lid_nwords) return;
  state.lid_words[lid / 32] &= ~(1u << (lid % 32));
  util::bits_add(state.open_lid_words, lid / 32);
}

long grow_slots(Pack* pack) {
  long old = pack->numslots;
  // The sets make room first: a pack whose sets could not grow keeps its
  // array. The new slots join the free set only once the array has them.
  if (!reserve_slot_sets(pack, old + kSlotStep)) return -1;
  void* block = util::grow_array(pack->slots, sizeof(Slot_t), static_cast<size_t>(old),
                                 static_cast<size_t>(old + kSlotStep));
  if (block == nullptr) return -1;
  pack->slots = static_cast<Slot_t*>(block);
  pack->numslots = static_cast<int32_t>(old + kSlotStep);
  enter_free_slots(pack, old);
  return old;
}

bool slot_is_free(const Slot_t& slot) { return slot.share_count == 0 && slot.resv_cid == 0; }

void move_in_use(const LedgerKey& key, Pack* pack, int32_t n, bool to_resv) {
  int32_t d = to_resv ? n : -n;
  pack->in_use_resv.add(key, d);
  pack->inuse_free.add(key, -d);
  if (pack->feature != nullptr) {
    pack->feature->in_use_resv.add(key, d);
    pack->feature->inuse_free.add(key, -d);
  }
}

void set_share_count(const LedgerKey& key, Pack* pack, long slot, int32_t count) {
  if (!valid_slot(pack, slot)) return;
  pack->slots[slot].share_count.set(key, count);
  index_slot(pack, slot);
}

void set_aside_slot(const LedgerKey&, Pack* pack, long slot, const SetAside& who) {
  if (!valid_slot(pack, slot)) return;
  Slot_t& s = pack->slots[slot];
  s.resv_cid = who.cid;
  s.resv_pid = who.pid;
  s.resv_addr = who.addr;
  s.resv_handle = who.handle;
  s.resv_since = who.since;
  s.hold = who.hold;
  index_slot(pack, slot);
}

void clear_set_aside(const LedgerKey& key, Pack* pack, long slot) {
  set_aside_slot(key, pack, slot, SetAside{0, 0, net::Addr_t{}, -1, 0, 0});
}

void set_slot_user(const LedgerKey&, Pack* pack, long slot, User_t* user) {
  if (!valid_slot(pack, slot)) return;
  Slot_t& s = pack->slots[slot];
  if (s.user != user) util::mem_free(s.user);
  s.user = user;
  index_slot(pack, slot);
}

bool criteria_match(const Criterion* criteria, const Pack& pack) {
  if (criteria == nullptr) return true;
  for (int i = 0; i < kMaxCriteria; ++i) {
    if (criteria[i].type == 0) return true;
    if (!criterion_holds(criteria[i], pack)) return false;
  }
  return true;
}

namespace {

// The name index holds exactly the features of the list, which is in
// strictly ascending name order.
void feature_index_faults(std::string& faults) {
  size_t listed = 0;
  const Feature* before = nullptr;
  for (const Feature* f = state.features; f != nullptr; before = f, f = f->next) {
    ++listed;
    if (before != nullptr && name_order(before->name, f->name) >= 0)
      faults += std::string("feature ") + f->name + " out of order after " + before->name + "\n";
    auto it = state.features_by_name.find(f->name);
    if (it == state.features_by_name.end() || it->second != f)
      faults += std::string("feature ") + f->name + " not in the name index\n";
  }
  if (listed != state.features_by_name.size())
    faults += "name index holds " + std::to_string(state.features_by_name.size()) + " features, " +
              std::to_string(listed) + " listed\n";
}

// The id index holds exactly the packs of the features' lists, each list in
// strictly ascending id order.
void pack_index_faults(std::string& faults) {
  size_t listed = 0;
  for (const Feature* f = state.features; f != nullptr; f = f->next) {
    const Pack* before = nullptr;
    for (const Pack* p = f->packs; p != nullptr; before = p, p = p->next) {
      ++listed;
      std::string which = std::string(f->name) + " pack id " + std::to_string(p->id);
      if (before != nullptr && before->id >= p->id)
        faults += which + " out of order after id " + std::to_string(before->id) + "\n";
      if (p->feature != f) faults += which + " names another feature\n";
      auto it = state.packs_by_id.find({f, p->id});
      if (it == state.packs_by_id.end() || it->second != p)
        faults += which + " not in the id index\n";
    }
  }
  if (listed != state.packs_by_id.size())
    faults += "id index holds " + std::to_string(state.packs_by_id.size()) + " packs, " +
              std::to_string(listed) + " listed\n";
}

void lid_index_faults(std::string& faults) {
  for (long w = 0; w < state.lid_nwords; ++w) {
    bool open = state.lid_words[w] != kFullWord;
    if (util::bits_has(state.open_lid_words, w) != open)
      faults += "LID word " + std::to_string(w) + (open ? " not full but not" : " full but") +
                " in the open set\n";
  }
  if (util::bits_next(state.open_lid_words, state.lid_nwords) >= 0)
    faults += "LID open set goes past word " + std::to_string(state.lid_nwords) + "\n";
}

// One of a pack's slot sets against the property it stands for.
template <typename Has>
void slot_set_faults(const Pack& p, const util::BitSet& set, const char* what, Has has,
                     std::string& faults) {
  if (util::bits_has(set, 0)) faults += std::string(p.name) + ": slot 0 in the " + what + " set\n";
  for (long i = 1; i < p.numslots; ++i) {
    bool want = has(p.slots[i]);
    if (util::bits_has(set, i) != want)
      faults += std::string(p.name) + ": slot " + std::to_string(i) + (want ? " not" : "") +
                " in the " + what + " set\n";
  }
  if (util::bits_next(set, p.numslots) >= 0)
    faults += std::string(p.name) + ": " + what + " set goes past slot " +
              std::to_string(p.numslots) + "\n";
}

void slot_index_faults(std::string& faults) {
  for (const Feature* f = state.features; f != nullptr; f = f->next) {
    for (const Pack* p = f->packs; p != nullptr; p = p->next) {
      if (p->slots == nullptr) continue;
      slot_set_faults(*p, p->free_slots, "free", slot_is_free, faults);
      slot_set_faults(
          *p, p->set_aside_slots, "set-aside",
          [](const Slot_t& s) { return s.resv_cid != 0 || s.resv_since != 0; }, faults);
      slot_set_faults(
          *p, p->shared_slots, "shared", [](const Slot_t& s) { return s.user != nullptr; }, faults);
    }
  }
}

}  // namespace

std::string index_faults() {
  std::string faults;
  feature_index_faults(faults);
  pack_index_faults(faults);
  lid_index_faults(faults);
  slot_index_faults(faults);
  return faults;
}

}  // namespace tlmd::catalogue
