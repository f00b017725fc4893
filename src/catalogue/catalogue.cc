#include "catalogue/catalogue.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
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

// A malloc'ed copy of text cut to at most width bytes, or nullptr when
// memory is short.
char* copy_text(const char* text, size_t width) {
  char* copy = util::wrm_mkstr(text);
  if (copy != nullptr && std::strlen(copy) > width) copy[width] = '\0';
  return copy;
}

// Frees a pack's slot array with any User_t on its slots.
void free_slots(Pack* pack) {
  if (pack->slots != nullptr) {
    for (long i = 0; i < pack->numslots; ++i) std::free(pack->slots[i].user);
  }
  std::free(pack->slots);
  pack->slots = nullptr;
}

// Frees a pack that is in no list, with everything it owns.
void free_pack(Pack* pack) {
  std::free(pack->name);
  std::free(pack->alias);
  std::free(pack->vendordata);
  free_slots(pack);
  std::free(pack->servers);
  std::free(pack);
}

// A zeroed pack, or nullptr (logged) when memory is short.
Pack* allocPack() {
  auto* pack = static_cast<Pack*>(std::calloc(1, sizeof(Pack)));
  if (pack == nullptr && server.verbosity >= 1)
    logging::log_event(0, nullptr, 1, "allocPack: Pack alloc failed");
  return pack;
}

// A zeroed feature, or nullptr (logged) when memory is short.
Feature* allocFeature() {
  auto* feature = static_cast<Feature*>(std::calloc(1, sizeof(Feature)));
  if (feature == nullptr && server.verbosity >= 1)
    logging::log_event(0, nullptr, 1, "allocFeature: Feature alloc failed");
  return feature;
}

// A new feature named name, not yet linked; nullptr (logged) on failure.
Feature* newFeature(const char* name) {
  Feature* feature = allocFeature();
  if (feature == nullptr) return nullptr;
  feature->name = util::wrm_mkstr(name);
  if (feature->name == nullptr) {
    if (server.verbosity >= 1)
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "newFeature wrm_mkstr(name)");
    std::free(feature);
    return nullptr;
  }
  return feature;
}

// Copies the texts of spec into pack; false (logged) when memory is short.
bool copy_pack_texts(Pack* pack, const PackSpec& spec) {
  pack->name = copy_text(spec.feature, kMaxFeatureName);
  if (pack->name == nullptr) {
    if (server.verbosity >= 1)
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "add_pack wrm_mkstr(name)");
    return false;
  }
  if (spec.alias != nullptr) {
    pack->alias = copy_text(spec.alias, kMaxAlias);
    if (pack->alias == nullptr) {
      if (server.verbosity >= 1)
        logging::log_event(0, nullptr, 1, "Alloc failed in %s", "add_pack wrm_mkstr(alias)");
      return false;
    }
  }
  if (spec.vendordata != nullptr) {
    pack->vendordata = copy_text(spec.vendordata, kMaxVendorData);
    if (pack->vendordata == nullptr) {
      if (server.verbosity >= 1)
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
      static_cast<Servers_t*>(std::calloc(static_cast<size_t>(count) + 1, sizeof(Servers_t)));
  if (pack->servers == nullptr && server.verbosity >= 1)
    logging::log_event(0, nullptr, 1, "Alloc failed: unable to add server list");
  for (int i = 0; i < count; ++i) {
    redundancy::Peer_t* peer = catalogue_hooks.enter_server != nullptr
                                   ? catalogue_hooks.enter_server(spec.servers[i])
                                   : nullptr;
    if (pack->servers != nullptr) pack->servers[i].peer = peer;
  }
}

// The feature named name, created and linked in name order when there is
// none; nullptr (logged) when it cannot be made.
Feature* feature_for(const char* name) {
  Feature** link = &state.features;
  while (*link != nullptr) {
    int order = name_order((*link)->name, name);
    if (order == 0) return *link;
    if (order > 0) break;
    link = &(*link)->next;
  }
  Feature* feature = newFeature(name);
  if (feature == nullptr) return nullptr;
  feature->next = *link;
  *link = feature;
  return feature;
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
    std::free(feature->name);
    std::free(feature);
    feature = next_feature;
  }
  std::free(state.lid_words);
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

  pack->slots = static_cast<Slot_t*>(std::calloc(kFirstSlots, sizeof(Slot_t)));
  if (pack->slots == nullptr) {
    if (server.verbosity >= 1)
      logging::log_event(0, nullptr, 1, "Alloc failed: unable to create feature slots");
    free_pack(pack);
    return -1;
  }
  pack->numslots = kFirstSlots;
  make_server_list(pack, spec);
  pack->totalresv =
      catalogue_hooks.reserved_for != nullptr ? catalogue_hooks.reserved_for(*pack) : 0;

  Feature* feature = feature_for(pack->name);
  if (feature == nullptr) {
    free_pack(pack);
    return -1;
  }

  Pack** link = &feature->packs;
  for (; *link != nullptr; link = &(*link)->next) {
    const Pack* other = *link;
    if (other->id == pack->id) {
      if (server.verbosity >= 1)
        logging::log_event(
            0, nullptr, 1, "Duplicate License%s Pack %s rejected: same ID as Pack %02d.%d", "",
            spec.source_name != nullptr ? spec.source_name : "", other->number, other->subnumber);
      free_pack(pack);
      return kDuplicateId;
    }
    if (other->id > pack->id) break;
  }
  pack->next = *link;
  *link = pack;
  pack->feature = feature;
  return 0;
}

void unlink_pack(Pack* pack) {
  if (pack == nullptr) return;
  // Slots still holding tokens (set aside for a queued client) give their
  // tokens back to the feature's counters and their identifiers to the set.
  for (long i = 1; pack->slots != nullptr && i < pack->numslots; ++i) {
    if (pack->slots[i].ntokens != 0) slot_use(pack, i, -pack->slots[i].ntokens);
  }

  Feature* feature = pack->feature;
  if (feature != nullptr) {
    Pack** link = &feature->packs;
    while (*link != nullptr && *link != pack) link = &(*link)->next;
    if (*link == pack) *link = pack->next;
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
  for (Feature* f = state.features; f != nullptr; f = f->next) {
    if (same_name(f->name, name)) return f;
  }
  return nullptr;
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

void slot_use(Pack* pack, long slot, int32_t delta) {
  if (pack == nullptr || slot < 1 || slot >= pack->numslots) return;
  Slot_t& s = pack->slots[slot];
  Feature* f = pack->feature;
  if (s.resv != nullptr) {
    if (catalogue_hooks.charge_entry != nullptr) catalogue_hooks.charge_entry(s.resv, delta);
    pack->in_use_resv += delta;
    if (f != nullptr) f->in_use_resv += delta;
  } else {
    pack->inuse_free += delta;
    if (f != nullptr) f->inuse_free += delta;
  }
  if (s.ntokens == 0 && delta > 0) s.lid = lid_alloc();
  s.ntokens += delta;
  if (s.ntokens == 0) {
    s.resv = nullptr;
    lid_free(s.lid);
    s.lid = 0;
  }
}

int32_t lid_alloc() {
  for (long w = 0; w < state.lid_nwords; ++w) {
    uint32_t word = state.lid_words[w];
    if (word == kFullWord) continue;
    int bit = 0;
    while ((word & (1u << bit)) != 0) ++bit;
    state.lid_words[w] = word | (1u << bit);
    return static_cast<int32_t>(w * 32 + bit);
  }
  long old_words = state.lid_nwords;
  if (old_words > kMaxLidWords - kLidWordStep) return 0;
  void* block = util::grow_array(state.lid_words, sizeof(uint32_t), static_cast<size_t>(old_words),
                                 static_cast<size_t>(old_words + kLidWordStep));
  if (block == nullptr) return 0;
  state.lid_words = static_cast<uint32_t*>(block);
  state.lid_nwords = old_words + kLidWordStep;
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
}

long grow_slots(Pack* pack) {
  long old = pack->numslots;
  void* block = util::grow_array(pack->slots, sizeof(Slot_t), static_cast<size_t>(old),
                                 static_cast<size_t>(old + kSlotStep));
  if (block == nullptr) return -1;
  pack->slots = static_cast<Slot_t*>(block);
  pack->numslots = static_cast<int32_t>(old + kSlotStep);
  return old;
}

void clear_set_aside(Slot_t* slot) {
  slot->resv_cid = 0;
  slot->resv_pid = 0;
  slot->resv_addr = net::Addr_t{};
  slot->resv_handle = -1;
  slot->resv_since = 0;
  slot->hold = 0;
}

bool slot_is_free(const Slot_t& slot) { return slot.share_count == 0 && slot.resv_cid == 0; }

bool criteria_match(const Criterion* criteria, const Pack& pack) {
  if (criteria == nullptr) return true;
  for (int i = 0; i < kMaxCriteria; ++i) {
    if (criteria[i].type == 0) return true;
    if (!criterion_holds(criteria[i], pack)) return false;
  }
  return true;
}

std::string index_faults() { return {}; }

}  // namespace tlmd::catalogue
