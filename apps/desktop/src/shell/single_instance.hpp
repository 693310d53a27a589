// One program per user session and data folder. The program that runs owns a name on the
// session bus made from the application id and its data folder; a later start on the same
// folder (a package double-clicked while the window is open, say) hands the running one its
// packages, or only asks it to come to the front, and ends. A program that is ending says so,
// and the later start then waits for the name, which the ending one gives up as it begins to
// end, and runs itself. One that does not answer within the bound is not waited for longer.
// Where no session bus answers, every start runs on its own, and the lock on the data folder
// keeps each from taking another's views for leftovers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrope::desktop {

// How long a later start waits, at most, for the running program to take its packages or to
// give the name up.
inline constexpr std::chrono::milliseconds kHandOverBound{10000};

// Tells a later start, once, whether the running program took it.
using HandOverReply = std::function<void(bool taken)>;

// Called on the main thread of the running program for each later start that still waits for
// its answer, with the packages that start was given, as absolute paths (none when it was given
// none). `reply` is to be called once, on the main thread: true once the package will open (its
// dialog shows), false when the program is ending and has taken nothing (the start then runs
// itself). A start that has given up meanwhile is answered false and not called for.
using HandedOver = std::function<void(std::vector<std::filesystem::path>, HandOverReply reply)>;

// The bus name of the program on `data_dir`: the application id followed by a part made from
// the folder's path, so that a start on another data folder runs a program of its own.
std::string instance_bus_name(std::string_view application_id,
                              const std::filesystem::path& data_dir);

enum class InstanceClaim {
  kRuns,        // this process is the one that runs; it calls `handed` for later starts
  kHandedOver,  // the running program took this start; the process is to end
  kNoAnswer,    // a program owns the name and answered nothing within the bound
};

// After GTK is initialised; waits at most `bound`.
InstanceClaim claim_single_instance(const std::string& bus_name,
                                    const std::vector<std::filesystem::path>& packages,
                                    HandedOver handed,
                                    std::chrono::milliseconds bound = kHandOverBound);

// Gives the name up, so that a start while this program ends runs on its own (a start that
// asked this one meanwhile is told that it is ending).
void release_single_instance();

}  // namespace vantrope::desktop
