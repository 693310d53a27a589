// The lock a running program holds on its data folder, so that a start can tell a run that is
// still going from one that has ended: only the holder clears what earlier runs left there (the
// copies of human views, conversion folders, the server sessions of views left open). The
// kernel lets go of the lock when its process ends, however it ends, so a killed run leaves
// nothing that keeps the next start from clearing up after it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace vantrope::desktop {

inline constexpr std::string_view kRunLockFile = "instance.lock";

// Takes the lock on `data_dir` (which is created when missing) for the rest of the process, or
// answers true when this process holds it already. False when another running process holds
// it, and when the lock file cannot be made or locked: the caller then leaves others' things be.
bool hold_run_lock(const std::filesystem::path& data_dir);

// The lock's holder when this program is the one that runs can only be a program that is
// ending (it gives up its bus name before its last closes), or one without a session bus.
inline constexpr std::chrono::milliseconds kRunLockWait{8000};

// hold_run_lock, tried again until it succeeds or `bound` has passed: a holder that is ending
// lets go within it. False at once when the lock file cannot be made or locked.
bool wait_for_run_lock(const std::filesystem::path& data_dir, std::chrono::milliseconds bound);

// Takes the lock at once when it is free, else on a thread of its own as soon as its holder
// ends, so that the program that runs holds it for the rest of its run.
void take_run_lock_when_free(const std::filesystem::path& data_dir);

}  // namespace vantrope::desktop
