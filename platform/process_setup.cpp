/*
 * Ignores SIGPIPE, so writes to a closed peer return errors.
 */
#include "platform/process_setup.h"

#include <csignal>

namespace platform {
void SetupProcess() { std::signal(SIGPIPE, SIG_IGN); }
}  // namespace platform
