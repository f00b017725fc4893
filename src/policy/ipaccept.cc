#include "policy/ipaccept.h"

#include <cctype>
#include <cstring>

#include "log/log.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::policy {

IpFilter ip_filter;
AdminHosts admin_hosts;

namespace {

// Longest AdminHosts text taken; a longer one is malformed.
constexpr size_t kAdminHostsMax = 511;

// Octet k (0 = most significant) of an IPv4 value in host byte order.
int octet_of(uint32_t addr, int k) { return static_cast<int>((addr >> (24 - 8 * k)) & 0xFFu); }

// A value of an item: a word beginning with T or t stands for the own
// address's octet; otherwise only decimal digits are allowed, and no digits
// at all mean 0. Returns -1 for anything else; a value too large for a set
// reads as kIpSetValues, which the caller rejects.
int read_value(const char* text, int own_octet) {
  if (text[0] == 'T' || text[0] == 't') return own_octet;
  if (!util::all_digits(text)) return -1;
  long value = util::dec_value(text);
  return value < kIpSetValues ? static_cast<int>(value) : kIpSetValues;
}

// Parses one octet field (a comma list of items) into set; cuts
// field in place. Returns 0, or -1 when an item is malformed.
int parse_octet_field(unsigned char* set, char* field, int own_octet) {
  char* rest = field;
  while (*rest != '\0') {
    char* item = rest;
    char* comma = std::strchr(item, ',');
    if (comma != nullptr) {
      *comma = '\0';
      rest = comma + 1;
    } else {
      rest = item + std::strlen(item);
    }

    if (item[0] == '*') {
      std::memset(set, 0xFF, kIpSetBytes);
      continue;
    }
    char* upper_text = std::strchr(item, '-');
    if (upper_text != nullptr) *upper_text++ = '\0';
    int lower = read_value(item, own_octet);
    int upper =
        (upper_text != nullptr && *upper_text != '\0') ? read_value(upper_text, own_octet) : lower;
    if (upper < lower) return -1;
    if (lower < 0 || upper >= kIpSetValues) return -1;
    for (int v = lower; v <= upper; ++v) util::bit_set(set, v, kIpSetBytes);
  }
  return 0;
}

// True when text starts with the exact word THIS or this.
bool starts_with_this_word(const char* text) {
  return std::strncmp(text, "THIS", 4) == 0 || std::strncmp(text, "this", 4) == 0;
}

}  // namespace

int parseIpPattern(IpPattern_t& p, char* text, const net::Addr_t& own) {
  p.set = 0;
  char* fields[4];
  fields[0] = text;
  for (int k = 1; k < 4; ++k) {
    char* dot = std::strchr(fields[k - 1], '.');
    if (dot == nullptr) return -1;
    *dot = '\0';
    fields[k] = dot + 1;
  }
  std::memset(p.octets, 0, sizeof p.octets);
  for (int k = 0; k < 4; ++k) {
    if (parse_octet_field(p.octets[k], fields[k], octet_of(own.w[0], k)) != 0) return -1;
  }
  p.set = 1;
  return 0;
}

bool matchIpPattern(const IpPattern_t& p, uint32_t addr) {
  if (p.set == 0) return true;
  for (int k = 0; k < 4; ++k) {
    if (util::bit_test(p.octets[k], octet_of(addr, k), kIpSetBytes) != 1) return false;
  }
  return true;
}

bool looksLikeIpPattern(const char* text) {
  for (;;) {
    if (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '*') return true;
    if (!starts_with_this_word(text)) return false;
    if (text[4] == '\0') return true;
    if (text[4] != '.') return false;
    text += 5;
  }
}

void dumpIpPattern(const IpPattern_t& p) {
  static const char* const kTitles[4] = {"A: ", "B: ", "C: ", "D: "};
  for (int k = 0; k < 4; ++k) {
    logging::log_text("%s", kTitles[k]);
    for (int v = 0; v < 256; ++v) {
      if (util::bit_test(p.octets[k], v, kIpSetBytes) == 1) logging::log_text("%d ", v);
    }
    logging::log_text("\n");
  }
}

int set_ip_filter(char* text) {
  int rc = parseIpPattern(ip_filter.pattern, text, server.my_addr);
  ip_filter.refusing = rc != 0;
  return rc;
}

void clear_ip_filter() { ip_filter = IpFilter{}; }

bool ip_accepted(const net::Addr_t& sender) {
  if (ip_filter.refusing) return false;
  return matchIpPattern(ip_filter.pattern, sender.w[0]);
}

bool set_admin_hosts(const char* text, const net::Addr_t& own) {
  admin_hosts.configured = false;
  admin_hosts.pattern.set = 0;
  if (text == nullptr || text[0] == '\0') return true;
  size_t len = std::strlen(text);
  if (len > kAdminHostsMax) return false;
  char buf[kAdminHostsMax + 1];
  std::memcpy(buf, text, len + 1);
  if (parseIpPattern(admin_hosts.pattern, buf, own) != 0) return false;
  admin_hosts.configured = true;
  return true;
}

bool admin_host(const net::Addr_t& sender) {
  return admin_hosts.configured && matchIpPattern(admin_hosts.pattern, sender.w[0]);
}

void reset_ip_policy() {
  ip_filter = IpFilter{};
  admin_hosts = AdminHosts{};
}

}  // namespace tlmd::policy
