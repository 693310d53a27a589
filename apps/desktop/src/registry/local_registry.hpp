// The local document registry: registry.json in the data folder, the list of the documents this
// device holds, and the files of each document under packages/<document id>.
//
// Every change reads, changes and writes the file under one lock (a mutex for this process and a
// file lock against other processes on the same data folder) and replaces it atomically, so
// overlapping additions keep every entry. A registry.json that does not read is moved aside under
// a name with the time before anything new is written, and the move is logged and reported.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_format.hpp"
#include "registry/local_doc.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kRegistryFile = "registry.json";
inline constexpr std::string_view kRegistryLockFile = "registry.json.lock";
// Followed by the time of the move, e.g. "registry.json.unreadable-2026-05-04T093000Z".
inline constexpr std::string_view kSetAsidePrefix = "registry.json.unreadable-";
inline constexpr std::string_view kPackagesFolder = "packages";
inline constexpr std::string_view kVaultFileName = "document.atoms";
inline constexpr std::string_view kSealedFilePrefix = "document.sealed.";
inline constexpr std::string_view kReceivedPackageCopy = "document.vxseal";

inline constexpr std::string_view kNotInRegistry = "로컬 레지스트리에 없는 문서입니다";
inline constexpr std::string_view kSealedPartNotFound = "봉인 문서를 찾을 수 없습니다: ";
inline constexpr std::string_view kRegistryUnreadable =
    "문서 레지스트리(registry.json)를 읽을 수 없어 빈 목록으로 읽었습니다: ";
inline constexpr std::string_view kRegistrySetAside =
    "읽을 수 없는 문서 레지스트리(registry.json)를 새로 쓰기 전에 보관했습니다: ";
inline constexpr std::string_view kRegistryNotSetAside =
    "읽을 수 없는 문서 레지스트리(registry.json)를 보관하지 못해 바꾸지 않았습니다: ";
inline constexpr std::string_view kRegistryBusy =
    "문서 레지스트리(registry.json)가 다른 프로그램에 잠겨 있습니다";

// The files of one document in the data folder.
struct DocumentFiles {
  std::filesystem::path folder;        // data_dir/packages/<document id>
  std::filesystem::path sealed;        // folder/"document.sealed." + extension
  std::filesystem::path vault;         // folder/"document.atoms"
  std::filesystem::path package_copy;  // folder/"document.vxseal", for a received package
};

// The paths for a document id; nothing is created. An id that is not of the form the seal makes
// is refused (core::kInvalidDocumentId) before it names anything.
Result<DocumentFiles> document_files(const std::filesystem::path& data_dir,
                                     std::string_view document_id, DocFormat kind);

// Removes the folders under data_dir/packages that a seal or a taking-in ended by a kill left:
// a folder named as a document id that holds nothing, or only temporary files of writes cut
// short. A folder that holds any other file (a part, a package) stays whole. Only for a run that
// knows no other is writing there; returns the number removed.
std::size_t remove_abandoned_document_folders(const std::filesystem::path& data_dir);

// What reading the file found: the entries, and why the file did not read when it exists and
// does not (a missing file is the empty registry, with no fault).
struct RegistryRead {
  std::vector<LocalDoc> entries;
  std::optional<std::string> fault;
};
RegistryRead read_registry(const std::filesystem::path& data_dir);

// The entries, or an empty list when the file is missing or does not read (which is logged).
std::vector<LocalDoc> load_registry(const std::filesystem::path& data_dir);

// What a write did besides writing: where an unreadable registry.json was kept.
struct RegistryWrite {
  std::optional<std::filesystem::path> set_aside;
  // kRegistrySetAside + the kept file's path, or empty text.
  std::string notice() const;
};

using RegistryChange = std::function<Result<void>(std::vector<LocalDoc>&)>;

// Reads the entries, lets `change` change them and writes the result, all under the registry's
// lock. A change that fails writes nothing and its text is the result. An unreadable file is
// moved aside first; when that move fails nothing is written (kRegistryNotSetAside + why).
// Write failures give the system's text.
Result<RegistryWrite> update_registry(const std::filesystem::path& data_dir,
                                      const RegistryChange& change);

// Replaces the whole list, under the lock and with the same keeping of an unreadable file.
Result<RegistryWrite> save_registry(const std::filesystem::path& data_dir,
                                    const std::vector<LocalDoc>& entries);

// A new seal: the entry goes at the end, with no search for its id, which is new.
Result<RegistryWrite> add_sealed_document(const std::filesystem::path& data_dir, LocalDoc entry);
// A received package: every entry with the same id is removed, the others keep their order, and
// the entry goes at the end.
Result<RegistryWrite> add_received_document(const std::filesystem::path& data_dir, LocalDoc entry);

// The first entry whose document_id equals `document_id` byte for byte.
std::optional<LocalDoc> take_local_doc(std::vector<LocalDoc> entries, std::string_view document_id);
// The same from the file; kNotInRegistry when there is none.
Result<LocalDoc> find_local_doc(const std::filesystem::path& data_dir,
                                std::string_view document_id);

// A registered document opened from its files.
struct LocalDocContents {
  std::string sealed_bytes;  // the file at sealed_path
  core::VaultFile vault;     // the sidecar at vault_path
  std::string sealed_text;   // with its placeholder tags; empty for a whole-document seal
};

// kSealedPartNotFound + sealed_path when the sealed part does not read; the sealing core's text
// when the sidecar does not; for a seal that is not whole-document, the kind's or the text
// extraction's failure. Neither the digest nor the ids are compared here.
Result<LocalDocContents> open_local_document(const LocalDoc& entry);

// The same operations on the data folder of the process's broker state; kNotReady while none is
// installed.
Result<std::vector<LocalDoc>> load_registry();
Result<RegistryWrite> save_registry(const std::vector<LocalDoc>& entries);
Result<RegistryWrite> add_sealed_document(LocalDoc entry);
Result<RegistryWrite> add_received_document(LocalDoc entry);
Result<LocalDoc> find_local_doc(std::string_view document_id);

}  // namespace vantrope::desktop
