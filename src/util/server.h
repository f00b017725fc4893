// The server's settings and identity: the one process-wide record.
//
// Start-up fills it (defaults at process entry, then the INI file, then the
// identity values in server_start) and every subsystem reads it. Only the
// settings code and the administrative requests write it after start-up.
// server_reset() puts it back to its built-in defaults so that tests can start
// from a known state.
#pragma once

#include <ctime>
#include <string>

#include "util/addr.h"
#include "util/keyfile.h"

namespace tlmd {

// The release text shown by the banner and returned by the release request.
inline constexpr const char kRelease[] = "5.0.5";
// The service's name: the INI section, the first argument of the server
// thread and the title of debug notices.
inline constexpr const char kServiceName[] = "Orva LM";
// The services-database entry and the port used when it has none.
inline constexpr const char kServiceEntry[] = "orva_lm";
inline constexpr int kDefaultPort = 7371;

inline constexpr long kDefaultZombiePeriod = 180;
inline constexpr long kMinZombiePeriod = 180;
inline constexpr long kDefaultInitPeriod = 5;
// The administration key's file when AdminKeyFile is not set, in the
// configuration directory.
inline constexpr const char kDefaultAdminKeyFile[] = "admin.key";
// Seconds a MAC trailer's time stamp may be off this server's clock.
inline constexpr long kDefaultAuthWindow = 30;
// Seconds between two PINGs to each peer, and the silence after which a
// peer counts as down; the dead time is at least two intervals, so that one
// lost PING does not bring down a peer.
inline constexpr long kDefaultPingInterval = 1;
inline constexpr long kDefaultPeerDeadTime = 3;

// Limits on what one host may take. A count or rate of 0 turns its limit
// off. The server's own host is not limited: the kernel refuses datagrams
// from outside that claim a local source.
inline constexpr long kDefaultMaxSessionsPerHost = 4096;
// INITs and PUTDATAs a second from one host, with bursts of this many.
inline constexpr long kDefaultHostRequestRate = 100;
inline constexpr long kDefaultHostRequestBurst = 500;
// Replies a second to one host's datagrams that belong to no session (INIT,
// WHERERU, refusals), with bursts of this many.
inline constexpr long kDefaultReplyRate = 20;
inline constexpr long kDefaultReplyBurst = 100;
// The longest zombie interval and hold a client may ask for: a week.
inline constexpr long kDefaultMaxClientTimer = 7L * 24 * 3600;
// Data files: per user and sending host, and for the whole server.
inline constexpr long kDefaultDataFilesPerClient = 500;
inline constexpr long kDefaultDataBytesPerClient = 128L * 1024;
inline constexpr long kDefaultDataFilesTotal = 50000;
inline constexpr long kDefaultDataBytesTotal = 16L * 1024 * 1024;

struct Server {
  // Settings (INI keys in brackets).
  int verbosity = 3;                          // [Verbosity] message level 1..9
  bool debug_flush = false;                   // [Debugging] flush the log after every line
  long init_period = kDefaultInitPeriod;      // [StartTime] seconds
  long zombie_period = kDefaultZombiePeriod;  // [Zombie] seconds
  std::string resource_file;                  // [ResourceFile] empty = none
  std::string log_file;                       // [LogFile] empty = standard error
  long max_log_size = 0;                      // [LogFileSizeLimit] bytes, 0 = no limit
  int port_setting = 0;                       // [Port] 0 = use the services database
  std::string pack_file;                      // [PackFile] empty = no packs
  std::string admin_hosts;                    // [AdminHosts] empty = this host only
  std::string data_dirs;                      // [DataDirs] ':'-separated; empty = "$ORV/keys"
  // [AdminKeyFile] the administration key; relative = in the configuration
  // directory.
  std::string admin_key_file = kDefaultAdminKeyFile;
  long auth_window = kDefaultAuthWindow;  // [AuthWindow] seconds
  bool require_session_secret = false;    // [RequireSessionSecret] 1 = refuse sessions without
  bool accept_unknown_peers = false;      // [AcceptUnknownPeers] 1 = a PING from anyone is a peer
  std::string group_key_file;             // [GroupKeyFile] empty = peers' datagrams unsigned
  std::string pack_key_file;              // [PackKey] the pack file's public key; empty = unsigned
  // [PingInterval] seconds between two PINGs to each peer, 1..60, and
  // [PeerDeadTime] seconds of silence after which a peer is down, 2..600.
  long ping_interval = kDefaultPingInterval;
  long peer_dead_time = kDefaultPeerDeadTime;
  // [LevelFile] where VERBOSE keeps the message level: an INI file with the
  // server's section, read after the settings; empty = the settings file.
  std::string level_file;

  // Limits per host ([MaxSessionsPerHost], [HostRequestRate],
  // [HostRequestBurst], [ReplyRate], [ReplyBurst]) and on what a client may
  // ask ([MaxZombie], [MaxHold], seconds); 0 = no limit.
  long max_sessions_per_host = kDefaultMaxSessionsPerHost;
  long host_request_rate = kDefaultHostRequestRate;
  long host_request_burst = kDefaultHostRequestBurst;
  long reply_rate = kDefaultReplyRate;
  long reply_burst = kDefaultReplyBurst;
  long max_zombie = kDefaultMaxClientTimer;
  long max_hold = kDefaultMaxClientTimer;
  // Data files one user on one host may keep, and all clients together
  // ([DataFilesPerClient], [DataBytesPerClient], [DataFilesTotal],
  // [DataBytesTotal]); 0 = no limit.
  long data_files_per_client = kDefaultDataFilesPerClient;
  long data_bytes_per_client = kDefaultDataBytesPerClient;
  long data_files_total = kDefaultDataFilesTotal;
  long data_bytes_total = kDefaultDataBytesTotal;

  // Keys read at start-up (empty when their file is not there).
  util::Secret admin_key;
  util::Secret group_key;

  // Identity, set once by server_start.
  std::string progname;  // at most 14 characters, upper case
  std::string hostname;  // at most 64 characters
  util::Addr_t my_addr{};
  util::Addr_t localhost_addr{};
  int server_port = 0;
  unsigned long server_pid = 0;
  time_t start_time = 0;
  int server_socket = -1;
};

extern Server server;

// Puts every setting and identity value back to its built-in default.
void server_reset();

}  // namespace tlmd
