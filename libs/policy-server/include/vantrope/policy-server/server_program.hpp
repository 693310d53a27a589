// What a server program does around its router: its "--name value" arguments, signals kept off
// the serving threads, the descriptor limit, the port line, and serving until SIGINT or SIGTERM.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "vantrope/policy-server/http.hpp"

namespace vantrope::policy {

// The "--name value" pairs of the command line, each name one of `names` (a repeated one keeps
// its last value); nothing when a name is unknown or lacks its value.
std::optional<std::map<std::string, std::string>> read_named_arguments(
    int argc, char** argv, const std::set<std::string>& names);

// Call first in main, before any thread starts: SIGINT and SIGTERM blocked for every thread
// (serve_until_signal takes them), SIGPIPE ignored, the descriptor soft limit raised to the hard
// one (every connection takes a descriptor and the connection cap follows the limit).
void prepare_server_process();

// Starts the server, prints its bound port on a line of its own, serves until SIGINT or
// SIGTERM. Returns the exit status: 0, or 1 with the reason on stderr when it cannot serve.
int serve_until_signal(Router router, const ServeOptions& options);

}  // namespace vantrope::policy
