#pragma once

#include <string>
#include <vector>

namespace tavrin::gateway {

// The whole life of the process: parses the command line into the
// configuration, builds the service and the routes, logs the start lines
// and serves until the listener fails. Returns the exit status: 0 after -h,
// 2 for a command-line fault, 1 when listening or serving fails.
int Run(const std::string& programName, const std::vector<std::string>& args);

}  // namespace tavrin::gateway
