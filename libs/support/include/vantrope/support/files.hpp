// Whole-file reading and atomic replacement of files that hold records.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope {

Result<std::string> read_file(const std::filesystem::path& path);

// Writes a temporary file beside `path`, flushes it, renames it over `path` and flushes the
// folder, so a crash leaves either the old content or the new one, never a mix.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0600);

// The two halves of write_file_atomic, for a writer with several versions of one file in
// flight that puts them in place in order. stage_file writes and flushes a temporary file
// beside `path`; commit_staged renames it over `path` and flushes the folder, and
// discard_staged removes it. A staged file that is neither committed nor discarded stays.
struct StagedFile {
  std::filesystem::path path;
  std::filesystem::path temp;
};
Result<StagedFile> stage_file(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode = 0600);
Result<void> commit_staged(const StagedFile& staged);
void discard_staged(const StagedFile& staged);

// Creates the folder and its missing parents; folders made here get `mode`.
Result<void> create_private_dirs(const std::filesystem::path& path, mode_t mode = 0700);

namespace testing {
// The steps of an atomic write at which a test may inject a failure.
enum class WriteStep { Open, Write, Flush, Rename };
// While set, a step for which the hook returns true fails as if the system had refused it.
void set_write_fault(std::function<bool(WriteStep, const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace vantrope
