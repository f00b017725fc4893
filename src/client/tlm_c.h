/* libtlm for C applications: open a connection to a licence server, check
 * tokens of a feature out and back in, close.
 *
 * Every function returns TLM_OK (0) or one of the negative TLM_* codes below
 * (the same values as the C++ interface's tlm::Status); tlm_status_text
 * explains one to a person.
 *
 * Threads: one tlm_conn may be used from several threads at once; its
 * requests are serialised by a mutex of its own, which its keep-alive thread
 * (started by tlm_open, one ALIVE every 5 to 10 seconds) also takes. Connections
 * share nothing. tlm_close must not race with other calls on the same
 * connection, since it frees it. tlm_status_text returns a buffer of the
 * calling thread, overwritten by that thread's next call. */
#ifndef TLM_C_H
#define TLM_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tlm_conn tlm_conn;

#define TLM_OK 0
#define TLM_ERROR (-1)
#define TLM_INITIALIZING (-2)
#define TLM_NO_LICENSES (-3)
#define TLM_SERVER_DOWN (-4)
#define TLM_HOST_UNKNOWN (-7)
#define TLM_SOCKET_FAILURE (-8)
#define TLM_SEND_FAILURE (-9)
#define TLM_LICENSE_LOST (-10)
#define TLM_NOT_LICENSED (-12)
#define TLM_UNAVAILABLE (-13)
#define TLM_NO_SUCH_FEATURE (-15)
#define TLM_CLIENT_INVALID (-16)
#define TLM_INSUFFICIENT_SERVERS (-17)
#define TLM_NOT_ADMIN (-20)
#define TLM_INVALID_ARGUMENT (-29)
#define TLM_BAD_INSTANCE (-48)
/* Over a limit of the server for this host or for the user's data files. */
#define TLM_OVER_LIMIT (-51)

/* Checkout flags. TLM_SHARED joins (or opens) a slot shared by clients of
 * the same user, host and display. TLM_QUEUE joins the feature's wait queue
 * when no token is free: the call then returns TLM_NO_LICENSES at once, the
 * client stays queued, and a later tlm_checkout with TLM_QUEUE collects the
 * token once one has been set aside for it. */
#define TLM_SHARED 1u
#define TLM_QUEUE 2u

/* Registers with the first server of servers ("host" or "host:port" items
 * separated by commas or blanks; NULL = the environment variable
 * TLM_SERVERS) that answers, naming feature when it is not NULL or empty.
 * On TLM_OK *out is the new connection; on failure *out is NULL. */
int tlm_open(const char* servers, const char* feature, tlm_conn** out);
/* Called, from the thread doing the recovery, for each grant that could not
 * be got back after a server restart or a change of master: the feature, its
 * tokens, the status saying why, and the arg of tlm_options. It may call the
 * connection, but not tlm_close it. */
typedef void (*tlm_lost_fn)(tlm_conn* conn, const char* feature, int tokens, int status, void* arg);

/* Settings of tlm_open_with; a zeroed record gives the defaults. */
typedef struct tlm_options {
  /* Seconds between ALIVEs (each wait drawn between half of it and the
   * whole); 0 = the default, 10; below 0 = no keep-alive thread (call
   * tlm_keep_alive yourself). */
  int keepalive_secs;
  tlm_lost_fn on_lost; /* NULL = lost grants go unreported */
  void* on_lost_arg;
} tlm_options;

/* tlm_open with settings (opts may be NULL). */
int tlm_open_with(const char* servers, const char* feature, const tlm_options* opts,
                  tlm_conn** out);
/* Checks tokens of feature out (tokens >= 1). */
int tlm_checkout(tlm_conn* conn, const char* feature, int tokens, unsigned flags);
/* Gives back the oldest grant of feature. */
int tlm_checkin(tlm_conn* conn, const char* feature);
/* One ALIVE now, recovering the session when the server lost it. */
int tlm_keep_alive(tlm_conn* conn);
/* Gives every token back, stops the keep-alive thread and frees conn (also
 * when the server did not answer). NULL gives TLM_BAD_INSTANCE. */
int tlm_close(tlm_conn* conn);

/* "Server <server> [<feature>]: <text>" for code; conn (may be NULL) gives
 * the seconds until ready for TLM_INITIALIZING. */
const char* tlm_status_text(const tlm_conn* conn, const char* server, const char* feature,
                            int code);
/* Copies at most size - 1 characters of that text into dest; the count. */
size_t tlm_status_text_copy(const tlm_conn* conn, const char* server, const char* feature, int code,
                            char* dest, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TLM_C_H */
