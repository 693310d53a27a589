// The .vxseal package: a ZIP container with the manifest, the sealed document and the sidecar,
// in that order, every entry Deflate level 6, dated 1980-01-01 and mode 0100600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-core/error.hpp"
#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::core {

inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kVaultEntry = "document.atoms";
inline constexpr std::string_view kSealedEntryPrefix = "document.sealed.";
inline constexpr std::uint64_t kManifestSizeLimit = 262'144;
inline constexpr std::uint64_t kSealedSizeLimit = 1'073'741'824;
inline constexpr std::uint64_t kVaultSizeLimit = 1'073'741'824;

struct PackageManifest {
  std::uint32_t schema = 1;
  std::string document_id;
  std::string label;
  std::string original_file_name;
  std::string original_extension;
  std::string sealed_entry;  // "document.sealed." + the lower-cased extension
  std::string vault_entry = std::string(kVaultEntry);
  std::string policy_server_url;
  std::string created_at;
  std::string seal_mode;
  std::string sealed_document_digest;

  bool operator==(const PackageManifest&) const = default;
};

struct SealedPackage {
  PackageManifest manifest;  // validated
  Bytes sealed_document;     // never empty
  Bytes atoms;               // the sidecar's JSON, never empty
};

// "document.sealed." + the ASCII-lower-cased extension.
std::string sealed_entry_name(std::string_view extension);

// Format "지원하지 않는 .vxseal 패키지 버전입니다" for a schema other than 1, else Format
// ".vxseal manifest가 유효하지 않습니다" for any broken rule.
CoreResult<void> validate_manifest(const PackageManifest& manifest);

// A package's archive as it goes to a file: the container's headers and each entry's
// compressed stream in file order, held apart rather than joined into one buffer.
class PackageArchive {
 public:
  std::span<const std::string_view> pieces() const { return pieces_; }
  std::uint64_t size() const { return size_; }
  Bytes join() const;

 private:
  friend CoreResult<PackageArchive> compress_package(const PackageManifest&, ByteView,
                                                     std::span<const std::string_view>);
  // Every piece lies in one of these blocks, which stay where they are when the archive moves.
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::vector<std::string_view> pieces_;
  std::uint64_t size_ = 0;
};

// The archive, compressed but not joined.
CoreResult<PackageArchive> compress_package(const PackageManifest& manifest,
                                            ByteView sealed_document, ByteView atoms);
// The same for a sidecar held in pieces, as if they were joined.
CoreResult<PackageArchive> compress_package(const PackageManifest& manifest,
                                            ByteView sealed_document,
                                            std::span<const std::string_view> atoms);

// The archive written to a temporary file beside `path` (see stage_file), its largest entry
// written as it is compressed; commit_staged puts it in place. Io with the write's text when
// writing fails, and the temporary file is removed.
CoreResult<StagedFile> stage_package(const std::filesystem::path& path,
                                     const PackageManifest& manifest, ByteView sealed_document,
                                     std::span<const std::string_view> atoms);

// The archive's bytes, built in memory.
CoreResult<Bytes> build_package(const PackageManifest& manifest, ByteView sealed_document,
                                ByteView atoms);

// Builds completely first, then replaces the file atomically: a failed build never creates
// or truncates it.
CoreResult<void> write_package(const std::filesystem::path& path, const PackageManifest& manifest,
                               ByteView sealed_document, ByteView atoms);

// Format ".vxseal 항목이 너무 큽니다: " + name when the recorded size exceeds `limit`.
CoreResult<Bytes> read_package_entry(const ZipReader& archive, std::string_view name,
                                     std::uint64_t limit);

CoreResult<SealedPackage> open_package(ByteView archive);
CoreResult<SealedPackage> read_package(const std::filesystem::path& path);

}  // namespace vantrope::core
