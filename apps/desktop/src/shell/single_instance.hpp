// One program per user session. The first start owns the application id on the session bus; a
// later start (a package double-clicked while the window is open, say) hands the running one
// its start-up package, or only asks it to come to the front, and ends. Where no session bus
// answers, every start runs on its own, and the lock on the data folder keeps each from taking
// another's views for leftovers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrope::desktop {

// Called on the main thread of the running program for each later start: with the package
// that start was given, as an absolute path, or none.
using HandedOver = std::function<void(std::optional<std::filesystem::path>)>;

// After GTK is initialised. `args` are the process's arguments, the program's path first.
// True when this process is the one that runs (it then calls `handed` for later starts); false
// when a running one has been handed this start, and the process is to end.
bool claim_single_instance(std::string_view application_id, const std::vector<std::string>& args,
                           HandedOver handed);

// Gives the application id up, so that a start while this program ends runs on its own rather
// than hand its package to a program that is going.
void release_single_instance();

}  // namespace vantrope::desktop
