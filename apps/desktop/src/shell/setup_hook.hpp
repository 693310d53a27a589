// What a run starts with, decided once the window exists: the start-up package named on the
// command line, and the embedded policy server and the broker start-up task, each started as a
// detached task only where the settings and the package call for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrope::desktop {

inline constexpr std::string_view kServerFolder = "policy-server";

// The first argument whose name ends in the package extension (ASCII case ignored) and that
// names an existing regular file, unchanged; the arguments after it are not looked at.
std::optional<std::filesystem::path> find_startup_package(const std::vector<std::string>& args);

// Every argument that qualifies so, in order: the first is the start-up package, and the ones
// after it are refused, for one package opens at a time.
std::vector<std::filesystem::path> find_startup_packages(const std::vector<std::string>& args);

// The extension of the path's last component: the text after its last dot, none for a
// component without a dot, for ".." and when that dot is its first character.
std::optional<std::string_view> path_extension(std::string_view path);

// Serves the /v1 API from `folder` on 127.0.0.1:48717 until the process ends, or writes one
// line to the standard error stream and returns.
void run_local_policy_server(const std::filesystem::path& folder);

// `args` are the process's arguments in their own bytes, the program's path first. Never fails.
void setup_hook(const std::vector<std::string>& args);

}  // namespace vantrope::desktop
