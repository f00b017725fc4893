// The state dump: a readable picture of the whole server state written into
// the log on request (DUMP). Its reservation section is policy::dump_resv.
//
// The dump only reads. Its blocks carry their own line ends and go to the
// log stream as they are: no time, no client part, no closing full stop,
// whatever the verbosity; nothing when the log stream is closed. Texts that
// came from packets or files (names, hosts, displays, pack names, aliases,
// vendor data, reservation fields) are shown with control bytes as '?', as
// in every other log line. The dump allocates nothing.
#pragma once

namespace tlmd::diag {

// Writes the whole dump: clients and their grants, features with their wait
// queues, packs and slots, then the reservation section.
void dump_state();

}  // namespace tlmd::diag
