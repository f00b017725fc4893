#include "util/status.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tlmd::util {

namespace {

constexpr size_t kTextSize = 160;
constexpr long kReadyCapSecs = 86400;
constexpr long kSecondsFormMax = 60;

struct StatusEntry {
  int code;
  const char* text;
};

constexpr StatusEntry kListed[] = {
    {kStatusOk, "No error"},
    {kStatusError, "Error"},
    {kStatusInitializing, "License server initializing; please wait"},
    {kStatusNoLicenses, "No licenses are currently available"},
    {kStatusServerDown, "License server is down"},
    {kStatusHostUnknown, "License server host unknown"},
    {kStatusSocketFailure, "Communications socket failure"},
    {kStatusSendFailure, "Network error: unable to send message to license server"},
    {kStatusLicenseLost, "License lost"},
    {kStatusNotLicensed, "Not licensed for feature"},
    {kStatusUnavailable, "Service unavailable"},
    {kStatusNoSuchFeature, "No such feature"},
    {kStatusClientInvalid, "Client invalid"},
    {kStatusInsufficientServers, "Insufficient servers running"},
    {kStatusCantWrite, "Unable to write file"},
    {kStatusCantRead, "Unable to read file"},
    {kStatusNotAdmin, "Permission denied: must be an Administrator"},
    {kStatusBurySelf, "Attempt to bury self treated as no-op"},
    {kStatusInvalidArgument, "Invalid argument"},
    {kStatusInsufficientLicenses, "Insufficient licenses available"},
    {kStatusCantCreate, "Unable to create file"},
    {kStatusCantOpen, "Unable to open file"},
    {kStatusCantStat, "Unable to status file"},
    {kStatusDenied, "License request denied"},
    {kStatusBadInstance, "Invalid API instance"},
    {kStatusBadKey, "Administration key unreadable"},
    {kStatusOverLimit, "Over a limit of the license server for this host; try again later"},
    {kStatusDuplicatePack, "Duplicate license pack"},
};

// Texts indexed by the negated code; nullptr where the code is not listed.
// Built at compile time, so a listed code outside the range fails the build.
constexpr std::array<const char*, 1 - kStatusLowest> kStatusTexts = [] {
  std::array<const char*, 1 - kStatusLowest> texts{};
  for (const StatusEntry& entry : kListed) texts[-entry.code] = entry.text;
  return texts;
}();

// Appends formatted text at *len in buf (of kTextSize bytes), cutting what
// does not fit; *len stays the length actually held.
__attribute__((format(printf, 3, 4))) void append(char* buf, size_t* len, const char* format, ...) {
  if (*len + 1 >= kTextSize) return;
  va_list args;
  va_start(args, format);
  int wanted = std::vsnprintf(buf + *len, kTextSize - *len, format, args);
  va_end(args);
  if (wanted < 0) return;
  *len = std::min(*len + static_cast<size_t>(wanted), kTextSize - 1);
}

// The start-up countdown for an instance, or for none (which counts as the
// bad-instance code, and so as the 1-second minimum).
void append_countdown(char* buf, size_t* len, const ApiInstance* api) {
  long secs = api != nullptr ? api->ready_secs : kStatusBadInstance;
  secs = std::clamp(secs, 1L, kReadyCapSecs);
  if (secs <= kSecondsFormMax) {
    append(buf, len, "License server coming up in %ld seconds; please wait", secs);
    return;
  }
  append(buf, len, "License server coming up in %.1f minutes; please wait",
         static_cast<double>(secs) / 60.0);
}

void append_message(char* buf, size_t* len, const ApiInstance* api, int code) {
  if (code == kStatusInitializing) {
    append_countdown(buf, len, api);
    return;
  }
  if (code > kStatusOk || code < kStatusLowest) {
    append(buf, len, "Unknown error #%ld", static_cast<long>(code));
    return;
  }
  const char* text = kStatusTexts[static_cast<size_t>(-code)];
  // A code inside the range that the table leaves open still gets a text
  // of its own, distinct from the out-of-range one.
  if (text == nullptr) {
    append(buf, len, "Unlisted status #%ld", static_cast<long>(code));
    return;
  }
  append(buf, len, "%s", text);
}

bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

const char* status_text(const ApiInstance* api, const char* server, const char* feature, int code) {
  // One buffer per thread: client threads can compose their messages at once.
  thread_local char buf[kTextSize];
  size_t len = 0;
  buf[0] = '\0';
  if (has_text(server)) append(buf, &len, "Server %.32s", server);
  if (has_text(feature)) {
    if (len != 0) {
      append(buf, &len, " [%.16s]", feature);
    } else {
      append(buf, &len, "Feature %.16s", feature);
    }
  }
  if (len != 0) append(buf, &len, ": ");
  append_message(buf, &len, api, code);
  return buf;
}

size_t status_text_copy(const ApiInstance* api, const char* server, const char* feature, int code,
                        char* dest, size_t dest_size) {
  if (dest == nullptr || dest_size == 0) return 0;
  const char* text = status_text(api, server, feature, code);
  size_t count = std::min(std::strlen(text), dest_size - 1);
  std::memcpy(dest, text, count);
  dest[count] = '\0';
  return count;
}

}  // namespace tlmd::util
