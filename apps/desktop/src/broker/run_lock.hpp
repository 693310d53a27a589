// The lock a running program holds on its data folder, so that a start can tell a run that is
// still going from one that has ended: only the holder clears what earlier runs left there (the
// copies of human views, conversion folders, the server sessions of views left open). The
// kernel lets go of the lock when its process ends, however it ends, so a killed run leaves
// nothing that keeps the next start from clearing up after it.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantrope::desktop {

inline constexpr std::string_view kRunLockFile = "instance.lock";

// Takes the lock on `data_dir` (which is created when missing) for the rest of the process, or
// answers true when this process holds it already. False when another running process holds
// it, and when the lock file cannot be made or locked: the caller then leaves others' things be.
bool hold_run_lock(const std::filesystem::path& data_dir);

}  // namespace vantrope::desktop
