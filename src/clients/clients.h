// The client table: one record per CID, the sessions they stand for and the
// identity of the request being handled (record 0).
//
// The table is created at start-up with 50 zeroed records and grows by 50;
// records are addressed by CID, never through a pointer kept across a
// growth. Registration, the session check, ALIVE, BYE and burial come with
// the request handlers; for now the table exists so that the log and the
// reply memory can use it.
#pragma once

#include <cstdint>
#include <ctime>

#include "net/addr.h"
#include "net/packet.h"

namespace tlmd::catalogue {
struct Grant_t;
}

namespace tlmd::clients {

inline constexpr long kTableStep = 50;

enum ClientState : int32_t { kFree = 0, kHeld = 1, kActive = 2, kDead = 3 };

struct Client {
  net::Packet_t last_reply;  // last reply other than ALIVE, for resends
  unsigned char last_seq;    // sequence byte of last_reply; 0 when free
  int32_t pid;
  int32_t handle;    // -1 once freed
  net::Addr_t addr;  // address the client registered from
  int32_t state;     // ClientState
  time_t alive_time;
  int32_t zombie_secs;
  int32_t hold_secs;
  time_t hold_until;
  uint32_t holdby;  // 1 user, 2 host, 4 display
  time_t started_time;
  time_t check_time;
  char user[11];
  char host[65];
  char display[65];
  catalogue::Grant_t* grants;  // oldest first; owned by the record
};

struct ClientTable {
  Client* rec = nullptr;  // rec[0] is the current request's identity
  long size = 0;
};

extern ClientTable client_table;

// Creates the table with 50 zeroed records; false when memory is short.
bool create_client_table();
// Frees the table (tests).
void destroy_client_table();
// True when the table exists and 0 < cid < size.
bool cid_in_table(long cid);

}  // namespace tlmd::clients
