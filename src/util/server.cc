/*
 * Holds the one settings record; resetting assigns a fresh one built from the member initialisers.
 */
#include "util/server.h"

namespace tlmd {

Server server;

void server_reset() { server = Server{}; }

}  // namespace tlmd
