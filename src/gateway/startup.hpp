#pragma once

#include <string>
#include <vector>

namespace tavrin::gateway {

// The whole life of the process: parses the command line into the
// configuration, builds the service and the routes, logs the start lines
// and serves until the listener fails or a SIGTERM or SIGINT drains it (the
// requests in flight finish, up to -drain-timeout; a second signal ends the
// process at once with 128 + its number; SIGHUP is ignored). Returns the
// exit status: 0 after -h or a drain, 2 for a command-line fault, 1 when
// listening or serving fails.
int Run(const std::string& programName, const std::vector<std::string>& args);

}  // namespace tavrin::gateway
