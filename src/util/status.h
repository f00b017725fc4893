// Status codes and the texts that explain them to a person.
//
// Operations report 0 for success and small negative codes for failures
// (the table in status.cc). status_text turns a code into a message that can
// name the server and the feature concerned; for -2 it writes the start-up
// countdown from the API instance. The client library owns ApiInstance; this
// module only reads it.
#pragma once

#include <cstddef>

namespace tlmd::util {

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusError = -1;
inline constexpr int kStatusInitializing = -2;
inline constexpr int kStatusNoLicenses = -3;
inline constexpr int kStatusServerDown = -4;
inline constexpr int kStatusHostUnknown = -7;
inline constexpr int kStatusSocketFailure = -8;
inline constexpr int kStatusSendFailure = -9;
inline constexpr int kStatusLicenseLost = -10;
inline constexpr int kStatusNotLicensed = -12;
inline constexpr int kStatusUnavailable = -13;
inline constexpr int kStatusNoSuchFeature = -15;
inline constexpr int kStatusClientInvalid = -16;
inline constexpr int kStatusInsufficientServers = -17;
inline constexpr int kStatusCantWrite = -18;
inline constexpr int kStatusCantRead = -19;
inline constexpr int kStatusNotAdmin = -20;
inline constexpr int kStatusBurySelf = -21;
inline constexpr int kStatusInvalidArgument = -29;
inline constexpr int kStatusInsufficientLicenses = -33;
inline constexpr int kStatusCantCreate = -40;
inline constexpr int kStatusCantOpen = -41;
inline constexpr int kStatusCantStat = -42;
inline constexpr int kStatusDenied = -45;
inline constexpr int kStatusBadInstance = -48;
inline constexpr int kStatusBadKey = -50;     // the administration key's file cannot be read
inline constexpr int kStatusOverLimit = -51;  // a limit of the client's host was reached
inline constexpr int kStatusDuplicatePack = -52;
inline constexpr int kStatusLowest = -53;

// The part of a client connection that status texts read.
struct ApiInstance {
  long ready_secs = 0;  // seconds until the server is ready
};

// Composes the message for code, prefixed by "Server %.32s" and/or the
// feature ("Feature %.16s", or " [%.16s]" after a server). Returns a buffer
// of 160 characters owned by this function (one per thread), overwritten by
// the next call on the same thread.
const char* status_text(const ApiInstance* api, const char* server, const char* feature, int code);
// Copies at most dest_size - 1 characters of status_text into dest,
// terminates it and returns the count. A dest_size of 0 copies nothing.
size_t status_text_copy(const ApiInstance* api, const char* server, const char* feature, int code,
                        char* dest, size_t dest_size);

}  // namespace tlmd::util
