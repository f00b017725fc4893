#include "net/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "log/log.h"

namespace tlmd::net {

namespace {

// The number of '.' characters in text.
int dot_count(const char* text) {
  int dots = 0;
  for (; *text != '\0'; ++text) dots += (*text == '.');
  return dots;
}

// The text of a getaddrinfo failure: the system's error for EAI_SYSTEM, else
// the resolver's own text.
const char* lookup_error_text(int rc) {
  return rc == EAI_SYSTEM ? logging::error_text() : gai_strerror(rc);
}

// Word 0 of the first IPv4 address getaddrinfo knows for name; 0 when none.
uint32_t lookup_host(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0) {
    logging::debug_trace(1, "getaddrinfo failed: %s", lookup_error_text(rc));
    return 0;
  }
  uint32_t value = 0;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    value = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    break;
  }
  freeaddrinfo(list);
  return value;
}

}  // namespace

Addr_t resolve_host(const char* name) {
  if (name == nullptr || name[0] == '\0') return Addr_t{};
  // A dotted address is taken as it stands: it needs no host name behind it.
  in_addr dotted{};
  if (dot_count(name) == 3 && inet_pton(AF_INET, name, &dotted) == 1) {
    return addr_from(ntohl(dotted.s_addr));
  }
  return addr_from(lookup_host(name));
}

}  // namespace tlmd::net
