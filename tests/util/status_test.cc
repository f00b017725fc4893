/*
 * Pins the exact wording that a status code turns into, alone and with an optional instance,
 * server name and feature name. Tables of inputs and full expected strings drive most tests, so
 * rewording a message means editing its row here. The cases build up from the bare text to the
 * name prefix, the cutting of long names and the countdown, then to copying into a caller's
 * buffer. Each returned text is compared in the statement that fetches it, so no test needs it to
 * outlive a later call.
 */
#include "util/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tlmd::util {
namespace {

struct TextCase {
  int code;
  const char* expected;
};

// The text that depends on the instance's countdown, kStatusInitializing, is left out of this
// table and has its own tests below.
TEST(StatusText, ListedCodesHaveTheirTexts) {
  constexpr TextCase kCases[] = {
      {kStatusOk, "No error"},
      {kStatusError, "Error"},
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
      {kStatusDuplicatePack, "Duplicate license pack"},
  };
  for (const TextCase& c : kCases) {
    EXPECT_STREQ(status_text(nullptr, nullptr, nullptr, c.code), c.expected) << c.code;
  }
}

// Two wordings are told apart: -5 and -53 lie among the negative codes but have no text, so they
// are "Unlisted", while positive codes and those from -54 down are "Unknown". The lowest int is
// spelled as a subtraction because 2147483648 does not fit an int.
TEST(StatusText, CodesOutsideTheTableAreNumbered) {
  constexpr TextCase kCases[] = {
      {1, "Unknown error #1"},     {7, "Unknown error #7"},
      {-54, "Unknown error #-54"}, {-2147483647 - 1, "Unknown error #-2147483648"},
      {-5, "Unlisted status #-5"}, {-53, "Unlisted status #-53"},
  };
  for (const TextCase& c : kCases) {
    EXPECT_STREQ(status_text(nullptr, nullptr, nullptr, c.code), c.expected) << c.code;
  }
}

// An empty name counts as absent, just like null. With both names the feature goes in brackets
// after the server; a feature alone gets its own "Feature" prefix.
TEST(StatusText, NamesServerAndFeature) {
  struct Case {
    const char* server;
    const char* feature;
    int code;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {"alpha", "solver", kStatusClientInvalid, "Server alpha [solver]: Client invalid"},
      {nullptr, "solver", kStatusNoLicenses, "Feature solver: No licenses are currently available"},
      {"", "solver", kStatusNoLicenses, "Feature solver: No licenses are currently available"},
      {"alpha", nullptr, kStatusServerDown, "Server alpha: License server is down"},
      {"alpha", "", kStatusServerDown, "Server alpha: License server is down"},
      {"", "", kStatusOk, "No error"},
      {"alpha", nullptr, 3, "Server alpha: Unknown error #3"},
  };
  for (const Case& c : kCases) {
    // Codes repeat between rows, so the expected text identifies the failing one.
    EXPECT_STREQ(status_text(nullptr, c.server, c.feature, c.code), c.expected) << c.expected;
  }
}

// Each name has its own limit, 32 characters for the server and 16 for the feature, and using both
// does not shrink either.
TEST(StatusText, CutsLongNames) {
  const std::string server(40, 's');
  const std::string feature(20, 'f');
  const std::string server32(32, 's');
  const std::string feature16(16, 'f');
  EXPECT_EQ(status_text(nullptr, server.c_str(), nullptr, kStatusOk),
            "Server " + server32 + ": No error");
  EXPECT_EQ(status_text(nullptr, nullptr, feature.c_str(), kStatusOk),
            "Feature " + feature16 + ": No error");
  EXPECT_EQ(status_text(nullptr, server.c_str(), feature.c_str(), kStatusOk),
            "Server " + server32 + " [" + feature16 + "]: No error");
}

// 60 is the last value shown in seconds; 61 / 60 rounds to 1.0 minutes. Values below 1 are raised
// to 1, and 100000 is held at 86400, which gives 1440.0 rather than 1666.7.
TEST(StatusText, CountdownInSecondsThenMinutes) {
  struct Case {
    long ready_secs;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {1, "License server coming up in 1 seconds; please wait"},
      {60, "License server coming up in 60 seconds; please wait"},
      {61, "License server coming up in 1.0 minutes; please wait"},
      {90, "License server coming up in 1.5 minutes; please wait"},
      {0, "License server coming up in 1 seconds; please wait"},
      {-5, "License server coming up in 1 seconds; please wait"},
      {86400, "License server coming up in 1440.0 minutes; please wait"},
      {100000, "License server coming up in 1440.0 minutes; please wait"},
  };
  for (const Case& c : kCases) {
    ApiInstance api;
    api.ready_secs = c.ready_secs;
    EXPECT_STREQ(status_text(&api, nullptr, nullptr, kStatusInitializing), c.expected)
        << c.ready_secs;
  }
}

TEST(StatusText, CountdownWithoutOrWithNewInstanceIsOneSecond) {
  // A const object with no initializer compiles only while ApiInstance initializes its own
  // members.
  const ApiInstance fresh;
  EXPECT_STREQ(status_text(nullptr, nullptr, nullptr, kStatusInitializing),
               "License server coming up in 1 seconds; please wait");
  EXPECT_STREQ(status_text(&fresh, nullptr, nullptr, kStatusInitializing),
               "License server coming up in 1 seconds; please wait");
  EXPECT_STREQ(status_text(&fresh, "alpha", "solver", kStatusInitializing),
               "Server alpha [solver]: License server coming up in 1 seconds; please wait");
}

// The return value counts the characters copied, without the terminator, so a cut text in 10 bytes
// gives 9.
TEST(StatusTextCopy, CopiesWhatFitsAndTerminates) {
  const std::string full = "Server alpha [solver]: Client invalid";

  char small[10];
  // Filled with non-zero bytes so that a terminator found later must come from the call.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(status_text_copy(nullptr, "alpha", "solver", kStatusClientInvalid, small, sizeof small),
            9u);
  EXPECT_STREQ(small, full.substr(0, 9).c_str());

  char large[100];
  EXPECT_EQ(status_text_copy(nullptr, "alpha", "solver", kStatusClientInvalid, large, sizeof large),
            full.size());
  EXPECT_EQ(large, full);

  // The text has 37 characters; one byte less would drop the final "d".
  char exact[38];  // the text and its terminator, no more
  EXPECT_EQ(status_text_copy(nullptr, "alpha", "solver", kStatusClientInvalid, exact, sizeof exact),
            full.size());
  EXPECT_EQ(exact, full);

  // Room for the terminator alone: the result is 0, yet the byte is written.
  char one[1] = {'x'};
  EXPECT_EQ(status_text_copy(nullptr, nullptr, nullptr, kStatusOk, one, sizeof one), 0u);
  EXPECT_EQ(one[0], '\0');
}

// Here 0 is returned with the buffer untouched, so a result of 0 alone does not prove that dest is
// terminated. memcmp is used because these four bytes have no terminator.
TEST(StatusTextCopy, ZeroSizeCopiesNothing) {
  char dest[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(status_text_copy(nullptr, nullptr, nullptr, kStatusOk, dest, 0), 0u);
  EXPECT_EQ(std::memcmp(dest, "abcd", 4), 0);
}

}  // namespace
}  // namespace tlmd::util
