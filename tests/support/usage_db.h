// Reading a usage database in tests, and running the tool on one.
#pragma once

#include <string>
#include <vector>

#include "support/e2e.h"

namespace tlmd::testing {

// The rows a query of the database at path gives, each as its columns'
// texts joined by '|' (NULL as "-"); a database or a query that fails
// fails the test and gives no rows.
std::vector<std::string> db_rows(const std::string& path, const std::string& sql);

// Runs the program args[0] with args, in TZ=UTC and without
// TLMD_CONFIG_DIR, its output kept in dir; its standard output, or "" when
// it failed (which fails the test).
std::string run_tool_utc(const TempDir& dir, std::vector<std::string> args);

}  // namespace tlmd::testing
