// The reload a SIGHUP asks for: the log file opened afresh (a rotation
// moved it away), the reservation file and the pack file read again. It
// runs on the server thread between two batches, like any request.

#include <csignal>
#include <string>

#include "alloc/alloc.h"
#include "log/log.h"
#include "platform/svcctl.h"
#include "policy/resvfile.h"
#include "tlmd/tlmd.h"
#include "usage/recorder.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd {

void reload(int signo) {
  platform::notify_reloading(true);
  // The lines so far belong to the file as it was.
  logging::log_flush();
  bool reopened = logging::log_reopen();
  // The usage history's JSON lines too, when it writes them.
  usage::reopen_recorder_log();
  std::string what = server.log_file.empty() ? "no log file"
                     : reopened              ? "log file reopened"
                                             : "log file not reopened";
  if (!server.resource_file.empty()) {
    // Read at once, whatever its time stamp: the site asked for it.
    policy::loadResvFile(server.resource_file.c_str(), policy::resv_file);
    what += policy::resv_file.status == policy::kResvLoaded ? ", reservation file reread"
                                                            : ", reservation file not reread";
  }
  catalogue::RereadResult packs = alloc::reread_packs(util::now_seconds());
  logging::log_text("Reload asked for (signal %d): %s; %s", signo, what.c_str(),
                    packs.text.c_str());
  logging::log_flush();
  platform::notify_reloading(false);
}

}  // namespace tlmd
