/*
 * Reads a stored device record or registers for one, with the file test, the choice and the write
 * in one critical section; a failed registration writes nothing, so a later call tries again.
 */
#include "identity/device_enrolment.hpp"

#include <mutex>
#include <system_error>

#include "identity/device_record.hpp"

namespace vantrope::desktop {

namespace {

std::mutex& enrolment_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<bool> record_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // Tested before ec, which a missing path may set as well: in the other order plain absence could
  // come back as an error.
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return err(path.string() + ": " + ec.message());
  return true;
}

Result<EnsuredRecord> ensure_device_record(const CredentialAccess& credentials,
                                           const std::filesystem::path& path,
                                           const Enrolment& enrol) {
  std::lock_guard lock(enrolment_mutex());
  // Looked at only once the lock is held: a registration that finished meanwhile is read here.
  VX_TRY_ASSIGN(exists, record_file_exists(path));
  if (exists) {
    VX_TRY_ASSIGN(record, read_device_record(credentials, path));
    return EnsuredRecord{std::move(record), false};
  }
  // Runs with the non-recursive mutex held, so enrol must not call ensure_device_record itself.
  VX_TRY_ASSIGN(answer, enrol());
  VX_TRY(write_device_record(credentials, path, answer));
  return EnsuredRecord{std::move(answer), true};
}

}  // namespace vantrope::desktop
