// The one road by which a device record comes to be: read it when its file exists, else register
// and write it, all under one process-wide lock. The start-up task and an activation may both find
// no record at the same moment; the one that comes second finds the file the first wrote and
// reads it, so the device is registered once.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

struct EnsuredRecord {
  nlohmann::json record;    // with device_secret in place
  bool registered = false;  // true when `enrol` ran and its answer was written
};

using Enrolment = std::function<Result<nlohmann::json>()>;

// Whether `path` names anything, a dangling link included; a path that cannot be looked at gives
// the system's text, so that a record stored there is never taken for missing and replaced.
Result<bool> record_file_exists(const std::filesystem::path& path);

// Under the lock: read_device_record when the file exists, else enrol() and write_device_record
// of its answer. The answer itself is the record (the file is not read back).
Result<EnsuredRecord> ensure_device_record(const CredentialAccess& credentials,
                                           const std::filesystem::path& path,
                                           const Enrolment& enrol);

}  // namespace vantrope::desktop
