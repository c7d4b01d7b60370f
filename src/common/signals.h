#pragma once

#include <csignal>

namespace tamri {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so that
// one watcher thread takes them with sigwait, and ignores SIGPIPE (a closed peer is an error
// return, never a stop). Returns the blocked set for sigwait.
sigset_t BlockStopSignals();

}  // namespace tamri
