// Fuzz target: address patterns. The input (up to its first NUL byte, at
// most 1024 bytes) is parsed as a pattern, dumped to the log and matched
// against a few addresses; it also goes through the %IPACCEPT filter and the
// AdminHosts setting. What the parser accepts is compared with a plain
// reading of the grammar (reference_parse below): four dot-separated
// octet fields, each a comma list of '*', values and ranges lo-hi, where a
// value is decimal digits below 2048 (none at all reading as 0) or a word
// beginning with T or t for the server's own octet. Any difference, in the
// result or in a single accepted value, is a finding.
#include <bitset>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "log/log.h"
#include "policy/ipaccept.h"
#include "tlmd/tlmd.h"
#include "util/server.h"

using namespace tlmd;

namespace {

constexpr size_t kMaxText = 1024;
constexpr uint32_t kOwn = 0x0A01C82A;  // 10.1.200.42

struct Reference {
  bool ok = false;
  std::bitset<policy::kIpSetValues> sets[4];
};

// A value of an item: -1 when malformed.
int reference_value(const std::string& text, int own_octet) {
  if (!text.empty() && (text[0] == 'T' || text[0] == 't')) return own_octet;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value >= policy::kIpSetValues) return -1;
  }
  return static_cast<int>(value);
}

bool reference_field(const std::string& field, int own_octet,
                     std::bitset<policy::kIpSetValues>& set) {
  if (field.empty()) return true;  // accepts nothing
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = field.find(',', start);
    items.push_back(field.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (items.size() > 1 && items.back().empty()) items.pop_back();  // a trailing comma
  for (const std::string& item : items) {
    if (!item.empty() && item[0] == '*') {
      set.set();
      continue;
    }
    size_t dash = item.find('-');
    int lower = reference_value(item.substr(0, dash), own_octet);
    int upper = lower;
    if (dash != std::string::npos && dash + 1 < item.size())
      upper = reference_value(item.substr(dash + 1), own_octet);
    if (lower < 0 || upper < 0 || upper < lower) return false;
    for (int v = lower; v <= upper; ++v) set.set(static_cast<size_t>(v));
  }
  return true;
}

Reference reference_parse(const std::string& text, uint32_t own) {
  Reference ref;
  size_t dots[3];
  size_t from = 0;
  for (size_t& d : dots) {
    d = text.find('.', from);
    if (d == std::string::npos) return ref;
    from = d + 1;
  }
  std::string fields[4] = {text.substr(0, dots[0]), text.substr(dots[0] + 1, dots[1] - dots[0] - 1),
                           text.substr(dots[1] + 1, dots[2] - dots[1] - 1),
                           text.substr(dots[2] + 1)};
  for (int k = 0; k < 4; ++k) {
    int own_octet = static_cast<int>((own >> (24 - 8 * k)) & 0xFF);
    if (!reference_field(fields[k], own_octet, ref.sets[k])) return ref;
  }
  ref.ok = true;
  return ref;
}

bool reference_looks_like(const char* text) {
  for (;;) {
    if (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '*') return true;
    if (std::strncmp(text, "THIS", 4) != 0 && std::strncmp(text, "this", 4) != 0) return false;
    if (text[4] == '\0') return true;
    if (text[4] != '.') return false;
    text += 5;
  }
}

bool in_set(const policy::IpPattern_t& p, int k, int v) {
  return (p.octets[k][v / 8] >> (v % 8) & 1) != 0;
}

std::string log_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_path = fuzz::scratch_path("tlmd.log");
  server_reset();
  server.my_addr = net::addr_from(kOwn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data),
                   strnlen(reinterpret_cast<const char*>(data), std::min(size, kMaxText)));
  fuzz::fresh_log(log_path, 9);
  policy::reset_ip_policy();
  net::Addr_t own = net::addr_from(kOwn);

  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  policy::IpPattern_t p;
  std::memset(&p, 0xA5, sizeof p);  // parse must not depend on what was there
  int rc = policy::parseIpPattern(p, buf.data(), own);
  Reference ref = reference_parse(text, kOwn);
  std::string shown = "pattern \"" + text + "\"";
  if ((rc == 0) != ref.ok)
    fuzz::finding("Pattern fault", shown + ": parse gives " + std::to_string(rc) + ", expected " +
                                       (ref.ok ? "0" : "-1"));
  if ((rc == 0) != (p.set == 1))
    fuzz::finding("Pattern fault", shown + ": set flag " + std::to_string(p.set) +
                                       " after result " + std::to_string(rc));
  if (rc == 0) {
    for (int k = 0; k < 4; ++k)
      for (int v = 0; v < policy::kIpSetValues; ++v)
        if (in_set(p, k, v) != ref.sets[k].test(static_cast<size_t>(v)))
          fuzz::finding("Pattern fault", shown + ": octet " + std::to_string(k + 1) + " value " +
                                             std::to_string(v) +
                                             (in_set(p, k, v) ? " accepted" : " refused"));
    policy::dumpIpPattern(p);
  }
  const uint32_t addresses[] = {0,
                                0x7F000001,
                                kOwn,
                                0x0A010203,
                                0xC0A80001,
                                0xFFFFFFFF,
                                static_cast<uint32_t>(text.size()) * 0x01010101u};
  for (uint32_t a : addresses) {
    bool expected = true;
    for (int k = 0; rc == 0 && k < 4; ++k)
      expected = expected && ref.sets[k].test((a >> (24 - 8 * k)) & 0xFF);
    if (policy::matchIpPattern(p, a) != expected)
      fuzz::finding("Pattern fault", shown + ": match of " + std::to_string(a));
  }
  if (policy::looksLikeIpPattern(text.c_str()) != reference_looks_like(text.c_str()))
    fuzz::finding("Pattern fault", shown + ": looksLikeIpPattern");

  // The same text as the server takes it from %IPACCEPT and AdminHosts.
  std::vector<char> filter(text.begin(), text.end());
  filter.push_back('\0');
  bool filter_ok = policy::set_ip_filter(filter.data()) == 0;
  if (filter_ok != ref.ok || policy::ip_filter.refusing == filter_ok)
    fuzz::finding("Pattern fault", shown + ": address filter");
  bool admin_ok = policy::set_admin_hosts(text.c_str(), own);
  bool admin_expected = text.empty() || (text.size() <= 511 && ref.ok);
  if (admin_ok != admin_expected) fuzz::finding("Pattern fault", shown + ": AdminHosts");
  for (uint32_t a : addresses) {
    net::Addr_t addr = net::addr_from(a);
    if (policy::ip_accepted(addr) != (filter_ok && policy::matchIpPattern(p, a)))
      fuzz::finding("Pattern fault", shown + ": filter of " + std::to_string(a));
    if (policy::admin_host(addr) != (admin_ok && !text.empty() && policy::matchIpPattern(p, a)))
      fuzz::finding("Pattern fault", shown + ": AdminHosts match of " + std::to_string(a));
  }
  logging::log_init();
  return 0;
}
