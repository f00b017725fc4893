// The administrative and log requests: writing into the log, reading and
// setting the message level, zeroing the log, the log file's name, the
// release, the dump, messages and DIE.
//
// Requests that change the server or show all of it (DIE, VERBOSE, ZEROLOG,
// DUMP, REREAD, and BURY naming another client) are served only for an
// administrative sender: this host itself, or a host that matches the
// AdminHosts pattern. When the server has an administration key, such a
// request must also carry a fresh MAC trailer made with it (authgate.h):
// an address is easily forged, the key is not. The routes say which requests
// are administrative (dispatch.h); the dispatcher asks admin_allowed before
// the handler runs.
#pragma once

#include "net/request.h"

namespace tlmd::dispatch {

using net::Request;

// True when req comes from an administrative sender and, when the server
// has an administration key, carries a valid, fresh and unused MAC (then
// req.authenticated is set and its nonce recorded). Otherwise answers 'e',
// as to any sender that may not ask, and logs the refusal (at verbosity 1
// or more) with the sender's address.
bool admin_allowed(Request& req);

void log_request(const Request& req);                 // 'C'
void log_with_date_request(const Request& req);       // 'l'
void log_with_date_user_request(const Request& req);  // 'L'
void get_verbosity_request(const Request& req);       // 'Q'
// Sets the level; keeps it in the INI file for the next start only for an
// authenticated request, or a local one when the server has no key.
void verbose_request(const Request& req);     // 'v'
void zerolog_request(const Request& req);     // 'Z'
void getlogfile_request(const Request& req);  // 'a'
void release_request(const Request& req);     // 'r'
void dump_request(const Request& req);        // 'd'
// Reads the pack file again: 'K' and what changed, or 'e' and why nothing
// did, as a text at 224.
void reread_request(const Request& req);   // 'X'
void message_request(const Request& req);  // 'm'
// Answers, waits until the seconds clock has moved on by 3 and ends the
// server (dispatch_hooks.end_server).
void die_request(const Request& req);  // 'D'

}  // namespace tlmd::dispatch
