// The input format of the dispatch fuzz target (dispatch_fuzz.cc says it in
// full), shared with the program that writes its seeds: the settings byte,
// and per datagram a byte of sender and clock step, a two-byte length and
// the payload.
#pragma once

#include <cstdint>
#include <ctime>

namespace tlmd::fuzz {

// Settings byte: bits 0-3 the message level, and these flags.
inline constexpr uint8_t kInitPeriod = 0x10;   // a 30-second initialization period
inline constexpr uint8_t kResvChanges = 0x20;  // the reservation file changes under the server
inline constexpr uint8_t kDebugging = 0x40;    // the log flushed after every line

inline constexpr int kMaxDatagrams = 64;
inline constexpr int kDatagramHead = 3;

// The senders, by bits 0-2 of a datagram's first byte.
inline constexpr uint32_t kSenders[8] = {
    0x7F000001,  // 0: localhost, which stands for this host (administrative)
    0x7F000009,  // 1: this host by its own address
    0x7F000002,  // 2: a remote host
    0x7F000003,  // 3: another remote host
    0x7F010203,  // 4: a host of 127.1.*.*, an address member of a reservation
    0x7F000005,  // 5: the AdminHosts host
    0x7F000006,  // 6: lic2, a peer of the mesher group
    0x7F090909,  // 7: a host %IPACCEPT refuses
};

// Seconds the clock moves on, by bits 3-7 of a datagram's first byte: the
// edges of the 10-second checks, the 60-second clean-up, the 180-second
// zombie interval and the holds.
inline constexpr time_t kClockSteps[32] = {0,   0,   0,   0,   1,   1,   2,   3,   5,   9,   10,
                                           11,  15,  20,  29,  30,  31,  45,  59,  60,  61,  90,
                                           119, 120, 179, 180, 181, 300, 599, 600, 601, 3600};

}  // namespace tlmd::fuzz
