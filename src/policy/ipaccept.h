// Address patterns and the server-wide address filter.
//
// A pattern is four octet fields separated by dots; each field is a list
// of items (a value, a range lo-hi, '*', or a word beginning with T, which
// stands for the matching octet of this server's own address). A parsed
// pattern keeps one bit set per octet with room for the values 0..2047; only
// 0..255 can ever match an address octet.
//
// An empty pattern (never parsed, or its last parse failed) matches every
// address. The address filter is one pattern for the whole server plus a
// refusing flag; the %IPACCEPT option of the reservation file writes both,
// and the dispatcher tests every packet against them. AdminHosts is a second
// pattern, read from the INI file, that names the hosts allowed to send
// administrative requests besides this host itself.
#pragma once

#include <cstdint>

#include "net/addr.h"

namespace tlmd::policy {

inline constexpr int kIpSetBytes = 256;  // 2048 values, bit v at byte v/8, bit v%8
inline constexpr int kIpSetValues = kIpSetBytes * 8;

struct IpPattern_t {
  unsigned char set;                     // 1 once parsed; 0 = empty (matches everything)
  unsigned char octets[4][kIpSetBytes];  // octet 1 (most significant) first
};

// Parses text into p with own supplying the values of T words. Returns 0,
// or -1 when malformed, which leaves p empty. text is cut in place.
int parseIpPattern(IpPattern_t& p, char* text, const net::Addr_t& own);
// True when p is empty or each octet of addr (IPv4, host order) is in its set.
bool matchIpPattern(const IpPattern_t& p, uint32_t addr);
// True when text begins with a digit or '*', or with the word THIS or this
// that either ends the text or is followed by '.' and text that passes again.
bool looksLikeIpPattern(const char* text);
// Writes the accepted values 0..255 of each octet to the log.
void dumpIpPattern(const IpPattern_t& p);

// The address filter set by %IPACCEPT.
struct IpFilter {
  IpPattern_t pattern;
  bool refusing;  // a malformed %IPACCEPT was read last: accept nothing
};
extern IpFilter ip_filter;

// Parses text into the address filter with this server's own address for T
// words: clears the refusing flag on success, sets it when malformed.
// Returns parseIpPattern's result.
int set_ip_filter(char* text);
// Empties the address filter: every address is accepted.
void clear_ip_filter();
// The dispatcher's address check for a packet from sender (127.0.0.1 already
// taken as my_addr): false when the filter refuses it.
bool ip_accepted(const net::Addr_t& sender);

// The hosts, besides this one, whose administrative requests are served.
struct AdminHosts {
  IpPattern_t pattern;
  bool configured;  // a good AdminHosts pattern was read
};
extern AdminHosts admin_hosts;

// Takes the AdminHosts setting (own supplies T words). Returns false when
// the pattern is malformed; no other host is admitted then.
bool set_admin_hosts(const char* text, const net::Addr_t& own);
// True when sender matches a configured AdminHosts pattern.
bool admin_host(const net::Addr_t& sender);

// Empties the filter and AdminHosts (start-up state, tests).
void reset_ip_policy();

}  // namespace tlmd::policy
