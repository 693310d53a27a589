/*
 * Keeps registry.json and the document folders of the data folder. A change goes through
 * update_registry or save_registry: lock_registry takes the mutex and then the file lock,
 * read_registry gives the entries or a fault, and replace_registry puts an unreadable file aside
 * before writing the new list. Plain reads take no lock and rely on the file being replaced
 * atomically. The overloads without a folder take it from the broker state first.
 */
#include "registry/local_registry.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "broker/broker_state.hpp"
#include "sealing/selective_seal.hpp"
#include "vantrope/seal-core/document_id.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

namespace {

namespace fs = std::filesystem;

// Another process holding the file lock is given this long to finish its change.
constexpr auto kLockWait = std::chrono::seconds(30);
constexpr auto kLockRetry = std::chrono::milliseconds(5);

// One mutex for the process, whatever the data folder. It is not recursive: a change passed to
// update_registry runs while it is held, so that change must not call update_registry or
// save_registry.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Held while the registry is read, changed and written.
struct RegistryLock {
  // Members are destroyed in reverse order, so the file lock goes before the mutex lets the next
  // thread in.
  std::unique_lock<std::mutex> process;
  FileLock file;
};

// Waits for the mutex without a limit; the 30 s deadline starts afterwards and covers only the
// file lock, about 6000 tries at most. The caller must keep the returned value until its write is
// done.
Result<RegistryLock> lock_registry(const fs::path& data_dir) {
  RegistryLock lock{std::unique_lock(registry_mutex()), FileLock()};
  VX_TRY(create_private_dirs(data_dir));
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    auto file = FileLock::acquire(data_dir / kRegistryLockFile);
    if (file.ok()) {
      lock.file = std::move(file).value();
      return lock;
    }
    // Cannot ends the wait at once; any other failure counts as the lock being held elsewhere and
    // is tried again.
    if (file.error().failure == FileLock::Failure::Cannot) return err(file.error().message);
    if (std::chrono::steady_clock::now() >= deadline) return err(std::string(kRegistryBusy));
    std::this_thread::sleep_for(kLockRetry);
  }
}

// "2026-05-04T09:30:00.5Z" -> "2026-05-04T093000.5Z": a name without colons.
std::string time_for_file_name(UtcTime now) {
  std::string text = format_rfc3339(now, Fraction::Auto, Zone::Z);
  std::erase(text, ':');
  return text;
}

// Moves an unreadable registry.json to a name of its own that no file has yet; the caller holds
// the lock, so no other writer of the folder can take the name in between.
Result<fs::path> set_aside(const fs::path& data_dir) {
  const std::string stem = std::string(kSetAsidePrefix) + time_for_file_name(UtcTime::now());
  fs::path target = data_dir / stem;
  std::error_code ec;
  // A rename would replace a file already at the target, so a free name is sought first: the stem,
  // then stem-2, stem-3 and so on. A link that points nowhere also counts as taken.
  for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n)
    target = data_dir / (stem + "-" + std::to_string(n));
  fs::rename(data_dir / kRegistryFile, target, ec);
  if (ec) return err(std::string(kRegistryNotSetAside) + ec.message());
  return target;
}

// Writes `entries` over registry.json, first keeping an unreadable one aside; the caller holds
// the lock.
Result<RegistryWrite> replace_registry(const fs::path& data_dir, const RegistryRead& current,
                                       const std::vector<LocalDoc>& entries) {
  RegistryWrite outcome;
  // Writing over a file with a fault would lose whatever it still holds. If set_aside fails, the
  // return here leaves registry.json as it was.
  if (current.fault) {
    VX_TRY_ASSIGN(kept, set_aside(data_dir));
    outcome.set_aside = kept;
    std::cerr << outcome.notice() << '\n';
  }
  VX_TRY(write_file_atomic(data_dir / kRegistryFile, registry_to_pretty_json(entries), 0600));
  return outcome;
}

Result<void> check_entry_id(const LocalDoc& entry) {
  return core::check_document_id(entry.document_id);
}

// Whether `folder` holds only temporary files of staged writes, or nothing; those it holds are
// added to `temporaries`.
bool holds_only_temporaries(const fs::path& folder, std::vector<fs::path>& temporaries) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!is_staging_name(it->path().filename().string()) ||
        !fs::is_regular_file(it->symlink_status(kind_ec)))
      return false;
    found.push_back(it->path());
  }
  // A listing error also ends the loop, so a folder read only in part arrives here and must not
  // pass as abandoned.
  if (ec) return false;
  temporaries.insert(temporaries.end(), found.begin(), found.end());
  return true;
}

Result<fs::path> state_data_dir() {
  VX_TRY_ASSIGN(state, broker_state());
  return state->data_dir;
}

}  // namespace

Result<DocumentFiles> document_files(const fs::path& data_dir, std::string_view document_id,
                                     DocFormat kind) {
  // The id becomes a folder name, so its form is checked before it is joined to a path.
  VX_TRY(core::check_document_id(document_id));
  DocumentFiles files;
  files.folder = data_dir / kPackagesFolder / std::string(document_id);
  files.sealed = files.folder / (std::string(kSealedFilePrefix) + std::string(extension(kind)));
  files.vault = files.folder / kVaultFileName;
  files.package_copy = files.folder / kReceivedPackageCopy;
  return files;
}

// Collects folders and temporaries first and removes them only after the listing, so the iterator
// does not walk a folder that is changing.
std::size_t remove_abandoned_document_folders(const fs::path& data_dir) {
  std::error_code ec;
  std::vector<fs::path> folders;
  std::vector<fs::path> temporaries;
  for (fs::directory_iterator it(data_dir / kPackagesFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind_ec;
    // The last test has a side effect, adding to temporaries, so it runs only for a real directory
    // named as an id; a link to a directory is passed over.
    if (core::is_document_id(it->path().filename().string()) &&
        fs::is_directory(it->symlink_status(kind_ec)) &&
        holds_only_temporaries(it->path(), temporaries))
      folders.push_back(it->path());
  }
  for (const fs::path& temporary : temporaries) fs::remove(temporary, ec);
  std::size_t removed = 0;
  // rmdir takes only an empty folder: one that a file reached meanwhile stays.
  for (const fs::path& folder : folders)
    if (::rmdir(folder.c_str()) == 0) ++removed;
  return removed;
}

// A missing and a faulty file both give no entries; only fault tells them apart, and
// replace_registry depends on it. A link to nothing counts as present and ends as a fault.
RegistryRead read_registry(const fs::path& data_dir) {
  const fs::path path = data_dir / kRegistryFile;
  std::error_code ec;
  // A missing file reports not_found together with its error code.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
  RegistryRead read;
  if (ec) {
    read.fault = ec.message();
    return read;
  }
  auto text = read_file(path);
  if (!text.ok()) {
    read.fault = text.error();
    return read;
  }
  auto entries = registry_from_json(*text);
  if (!entries.ok()) {
    read.fault = entries.error().describe();
    return read;
  }
  read.entries = std::move(entries).value();
  return read;
}

std::vector<LocalDoc> load_registry(const fs::path& data_dir) {
  RegistryRead read = read_registry(data_dir);
  if (read.fault) std::cerr << kRegistryUnreadable << *read.fault << '\n';
  return std::move(read.entries);
}

std::string RegistryWrite::notice() const {
  if (!set_aside) return {};
  return std::string(kRegistrySetAside) + path_text(*set_aside);
}

Result<RegistryWrite> update_registry(const fs::path& data_dir, const RegistryChange& change) {
  VX_TRY_ASSIGN(lock, lock_registry(data_dir));
  // Read only once the lock is held: an earlier list could lack another writer's entry, which the
  // write would then drop.
  const RegistryRead current = read_registry(data_dir);
  std::vector<LocalDoc> entries = current.entries;
  // Starts from an empty list when the file has a fault. It runs before replace_registry, so if it
  // fails even an unreadable file keeps its name.
  VX_TRY(change(entries));
  return replace_registry(data_dir, current, entries);
}

Result<RegistryWrite> save_registry(const fs::path& data_dir,
                                    const std::vector<LocalDoc>& entries) {
  VX_TRY_ASSIGN(lock, lock_registry(data_dir));
  // The read serves only to learn of a fault; the entries it finds give way to the given list.
  return replace_registry(data_dir, read_registry(data_dir), entries);
}

Result<RegistryWrite> add_sealed_document(const fs::path& data_dir, LocalDoc entry) {
  VX_TRY(check_entry_id(entry));
  // Holding entry by reference and moving from it works because update_registry calls the change
  // once, before returning.
  return update_registry(data_dir, [&entry](std::vector<LocalDoc>& entries) -> Result<void> {
    entries.push_back(std::move(entry));
    return {};
  });
}

Result<RegistryWrite> add_received_document(const fs::path& data_dir, LocalDoc entry) {
  VX_TRY(check_entry_id(entry));
  return update_registry(data_dir, [&entry](std::vector<LocalDoc>& entries) -> Result<void> {
    // Erased before the push, since the comparison needs entry.document_id and the move may empty
    // it. With ids A, B, A, C a received A leaves B, C, A.
    std::erase_if(entries,
                  [&entry](const LocalDoc& e) { return e.document_id == entry.document_id; });
    entries.push_back(std::move(entry));
    return {};
  });
}

// Takes the list by value so that the match can be moved out. When an id occurs twice, the earlier
// entry wins.
std::optional<LocalDoc> take_local_doc(std::vector<LocalDoc> entries,
                                       std::string_view document_id) {
  for (LocalDoc& entry : entries) {
    if (entry.document_id == document_id) return std::move(entry);
  }
  return std::nullopt;
}

// An unreadable registry is logged and then looks empty, so it too ends as kNotInRegistry.
Result<LocalDoc> find_local_doc(const fs::path& data_dir, std::string_view document_id) {
  auto entry = take_local_doc(load_registry(data_dir), document_id);
  if (!entry) return err(std::string(kNotInRegistry));
  return std::move(*entry);
}

Result<LocalDocContents> open_local_document(const LocalDoc& entry) {
  auto sealed = read_file(entry.sealed_path);
  if (!sealed.ok()) return err(std::string(kSealedPartNotFound) + entry.sealed_path);
  auto vault = core::load_vault(entry.vault_path);
  if (!vault.ok()) return err(vault.error().display());
  LocalDocContents contents{std::move(sealed).value(), std::move(vault).value(), {}};
  // A whole-document seal ends here with sealed_text empty, before the file kind is looked at.
  if (contents.vault.seal_mode == core::kSealModeFullDocument) return contents;
  VX_TRY_ASSIGN(kind, document_format(entry.sealed_path));
  VX_TRY_ASSIGN(text, extract_analysis_text(kind, as_bytes(contents.sealed_bytes)));
  contents.sealed_text = std::move(text);
  return contents;
}

// Without a broker state this fails, but an unreadable registry still succeeds with an empty list.
Result<std::vector<LocalDoc>> load_registry() {
  VX_TRY_ASSIGN(data_dir, state_data_dir());
  return load_registry(data_dir);
}

Result<RegistryWrite> save_registry(const std::vector<LocalDoc>& entries) {
  VX_TRY_ASSIGN(data_dir, state_data_dir());
  return save_registry(data_dir, entries);
}

Result<RegistryWrite> add_sealed_document(LocalDoc entry) {
  VX_TRY_ASSIGN(data_dir, state_data_dir());
  return add_sealed_document(data_dir, std::move(entry));
}

Result<RegistryWrite> add_received_document(LocalDoc entry) {
  VX_TRY_ASSIGN(data_dir, state_data_dir());
  return add_received_document(data_dir, std::move(entry));
}

Result<LocalDoc> find_local_doc(std::string_view document_id) {
  VX_TRY_ASSIGN(entries, load_registry());
  auto entry = take_local_doc(std::move(entries), document_id);
  if (!entry) return err(std::string(kNotInRegistry));
  return std::move(*entry);
}

}  // namespace vantrope::desktop
