// The check that fails a test whose server wrote a sanitizer report: which
// standard error texts hold a report, and what of it the failure shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace tlmd::testing {
namespace {

const char kBanner[] =
    "98-Jan-02 14:03:55: ORVA LM 5.0.5 started on host.\n"
    "98-Jan-02 14:03:55: Initialization period = 5 seconds.\n";

// An AddressSanitizer report: a rule, the opening line, then a long stack.
std::string asan_report() {
  std::string text =
      "=================================================================\n"
      "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011\n"
      "READ of size 1 at 0x602000000011 thread T0\n";
  for (int i = 0; i < 40; ++i)
    text += "    #" + std::to_string(i) + " 0x55d0 in frame" + std::to_string(i) + "\n";
  return text + "SUMMARY: AddressSanitizer: heap-buffer-overflow src/net/packet.cc:12 in f\n";
}

// Log lines enough to make several megabytes, ahead of a report.
std::string long_log() {
  std::string text;
  while (text.size() < (4u << 20)) text += kBanner;
  return text;
}

TEST(SanitizerReport, FoundInTheServersStandardError) {
  struct Case {
    const char* name;
    std::string text;        // the server's standard error
    std::string first_line;  // of the report shown; "" for no report
  };
  const std::vector<Case> cases = {
      {"nothing written", "", ""},
      {"a clean banner", kBanner, ""},
      {"a message that merely says error",
       "ERROR: Can't open pack file.\nruntime errors counted: 0\nSanitizer build.\n", ""},
      {"AddressSanitizer", kBanner + asan_report(),
       "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011\n"},
      {"LeakSanitizer at exit",
       "==4242==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 8 byte(s)\n",
       "==4242==ERROR: LeakSanitizer: detected memory leaks\n"},
      {"UndefinedBehaviorSanitizer, without a line end",
       "src/alloc/slots.cc:88:13: runtime error: signed integer overflow",
       "src/alloc/slots.cc:88:13: runtime error: signed integer overflow"},
      {"UndefinedBehaviorSanitizer's summary alone",
       "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/x.cc:3:1 in\n",
       "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/x.cc:3:1 in\n"},
      {"a sanitizer's own failed check",
       "==4242==AddressSanitizer CHECK failed: sanitizer_allocator.cpp:190 \"((0)) != (0)\"\n",
       "==4242==AddressSanitizer CHECK failed: sanitizer_allocator.cpp:190 \"((0)) != (0)\"\n"},
      {"a report after megabytes of output", long_log() + asan_report(),
       "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Through a file, as the fixture reads what a server wrote.
    write_file(dir.file("stderr"), c.text);
    std::string report = sanitizer_report(read_file(dir.file("stderr")));
    size_t first_end = report.find('\n');
    EXPECT_EQ(report.substr(0, first_end == std::string::npos ? report.size() : first_end + 1),
              c.first_line);
    EXPECT_LE(std::count(report.begin(), report.end(), '\n'), 20);
  }
}

}  // namespace
}  // namespace tlmd::testing
