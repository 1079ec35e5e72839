#pragma once
namespace platform {
// Process-wide settings every entry point makes first: SIGPIPE ignored (a
// closed socket or pipe is an error return, not death).
void SetupProcess();
}  // namespace platform
