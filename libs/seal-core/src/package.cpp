/*
 * Builds, stages and opens .vxseal packages: ZIP containers holding a manifest, a sealed document
 * and a vault entry with the atoms, written in that order. Both writers start from package_inputs,
 * which checks the manifest and renders it. compress_package then keeps the whole archive in
 * memory as a list of pieces, while stage_package writes it at computed offsets into a staging
 * file that commit_staged puts in place. Opening reads the manifest first, because it names the
 * sealed entry, and applies the same validate_manifest as writing.
 */
#include "vantrope/seal-core/package.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "deflate_parallel.hpp"
#include "large_buffer.hpp"
#include "vantrope/seal-core/manifest_json.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/utf8.hpp"
#include "zip_container.hpp"

namespace vantrope::core {

namespace {

constexpr std::string_view kUnsupportedVersion = "지원하지 않는 .vxseal 패키지 버전입니다";
constexpr std::string_view kInvalidManifest = ".vxseal manifest가 유효하지 않습니다";
constexpr std::string_view kEmptyPart = ".vxseal 구성 요소가 비어 있습니다";
constexpr std::string_view kEntryTooLarge = ".vxseal 항목이 너무 큽니다: ";

// These must be in lower case, since validate_manifest looks up the lowered extension. Keep the
// count exact: a larger array would hold an empty name, and an empty extension would then be
// found.
constexpr std::array<std::string_view, 9> kExtensions = {"pdf",  "xls",  "csv",  "ppt", "hwp",
                                                         "docx", "xlsx", "pptx", "hwpx"};

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII UTF-8 text pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts a bare file name only. The test for two dots applies anywhere in the name, so "a..b" is
// refused as well.
bool valid_sealed_entry(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name != kManifestEntry;
}

const ZipEntryOptions kEntryOptions{};  // Deflate 6, 1980-01-01 00:00, 0100600

// A package comes from a peer: no entry may hide from any reader, nor point out of the
// folder a reader unpacks it into.
constexpr ZipOpenRules kPackageRules{.relative_names = true, .no_unlisted_data = true};

}  // namespace

// Lowers the extension but does not check it against kExtensions: "DOCX" and "docx" give the same
// entry name.
std::string sealed_entry_name(std::string_view extension) {
  return std::string(kSealedEntryPrefix) + ascii_lower(extension);
}

// The schema is judged before the other fields, so a package with another schema number is
// reported as an unsupported version and not as an invalid manifest.
CoreResult<void> validate_manifest(const PackageManifest& m) {
  const std::string extension = ascii_lower(m.original_extension);
  if (m.schema != 1) return err(CoreError::format(std::string(kUnsupportedVersion)));
  const bool known_kind =
      std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
  // Identifiers made up of blanks count as empty. The original extension may be in any case, but
  // the entry name must carry it in lower case: with "PDF" the sealed entry has to end in "pdf".
  const bool ok = !utf8::trim(m.document_id).empty() && !utf8::trim(m.policy_server_url).empty() &&
                  valid_sealed_entry(m.sealed_entry) && m.vault_entry == kVaultEntry &&
                  m.sealed_entry != m.vault_entry && known_kind &&
                  m.sealed_entry == std::string(kSealedEntryPrefix) + extension;
  if (!ok) return err(CoreError::format(std::string(kInvalidManifest)));
  return {};
}

namespace {

// What both writers start from: the manifest checked and written out, the atoms' pieces, and
// neither part empty.
struct PackageInputs {
  std::string manifest_text;
  // Views of the caller's atoms, not copies, so the atoms must outlive this struct.
  std::vector<ByteView> atom_pieces;
  std::size_t atoms_size = 0;
};

CoreResult<PackageInputs> package_inputs(const PackageManifest& manifest, ByteView sealed_document,
                                         std::span<const std::string_view> atoms) {
  // Checked before any compression, so a writer cannot produce a package whose manifest
  // open_package would reject.
  VX_TRY(validate_manifest(manifest));
  PackageInputs inputs;
  for (const std::string_view piece : atoms) {
    inputs.atom_pieces.push_back(as_bytes(piece));
    inputs.atoms_size += piece.size();
  }
  // Only the total counts for the atoms: pieces of 0 and 5 bytes are accepted, while a list of
  // empty pieces, or no piece at all, is an error.
  if (sealed_document.empty() || inputs.atoms_size == 0) {
    return err(CoreError::format(std::string(kEmptyPart)));
  }
  VX_TRY_ASSIGN(text, manifest_to_pretty_json(manifest));
  inputs.manifest_text = std::move(text);
  return inputs;
}

}  // namespace

// Copies the pieces one after another, so those of 3 and 5 bytes land at offsets 0 and 3. Their
// lengths must add up to size_. Running out of memory throws, which build_package turns into an Io
// error.
Bytes PackageArchive::join() const {
  Bytes out;
  detail::size_large_buffer(out, static_cast<std::size_t>(size_));
  std::size_t at = 0;
  for (const std::string_view piece : pieces_) {
    std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  return out;
}

CoreResult<PackageArchive> compress_package(const PackageManifest& manifest,
                                            ByteView sealed_document, ByteView atoms) {
  const std::string_view text = as_text(atoms);
  // The span points at the local `text`. That is enough, because the returned archive holds
  // compressed buffers and header text, not views of the atoms.
  return compress_package(manifest, sealed_document, std::span<const std::string_view>(&text, 1));
}

CoreResult<PackageArchive> compress_package(const PackageManifest& manifest,
                                            ByteView sealed_document,
                                            std::span<const std::string_view> atoms) {
  VX_TRY_ASSIGN(inputs, package_inputs(manifest, sealed_document, atoms));
  const std::vector<ByteView>& atom_pieces = inputs.atom_pieces;
  // A view into inputs.manifest_text, so `inputs` has to stay in place until the manifest is
  // compressed.
  const ByteView manifest_bytes = as_bytes(inputs.manifest_text);
  const std::array<std::pair<std::string_view, std::span<const ByteView>>, 3> contents = {{
      {kManifestEntry, std::span<const ByteView>(&manifest_bytes, 1)},
      {manifest.sealed_entry, std::span<const ByteView>(&sealed_document, 1)},
      {kVaultEntry, atom_pieces},
  }};
  std::array<detail::DeflatedStream, 3> streams;
  std::array<detail::ContainerEntry, 3> entries;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto [name, data] = contents[i];
    std::size_t size = 0;
    for (const ByteView piece : data) size += piece.size();
    // The entries are compressed one after another, each on a thread count chosen from its own
    // uncompressed size.
    auto stream = detail::deflate_parallel(data, static_cast<int>(kEntryOptions.level),
                                           detail::deflate_threads(size));
    if (!stream) return err(CoreError::io("cannot compress " + std::string(name)));
    entries[i] = {name, size, stream->size, stream->crc, kZipDeflate};
    streams[i] = std::move(*stream);
  }
  // The sizes and checksums of all three streams must be known by now, as the headers and the
  // directory record them.
  auto headers = detail::container_headers(entries, kEntryOptions);
  if (!headers.ok()) return err(CoreError::zip(std::move(headers).error()));

  PackageArchive archive;
  try {
    // The pieces are views, and `headers` ends with this function, so its text is copied into a
    // buffer that the archive keeps.
    auto text = std::make_unique_for_overwrite<std::uint8_t[]>(headers->text.size());
    std::memcpy(text.get(), headers->text.data(), headers->text.size());
    const auto slice = [&](std::size_t from, std::size_t to) {
      return std::string_view(reinterpret_cast<const char*>(text.get()) + from, to - from);
    };
    // The header text holds the three local headers and then the directory, back to back. With
    // header_at 0, 43 and 91 and directory_at 140, the slices are 0 to 43, 43 to 91 and 91 to 140.
    // Each slice is followed by the pieces of its entry's stream, which gives the order of the
    // finished archive.
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const std::size_t end =
          i + 1 < streams.size() ? headers->header_at[i + 1] : headers->directory_at;
      archive.pieces_.push_back(slice(headers->header_at[i], end));
      const auto* base = reinterpret_cast<const char*>(streams[i].buffer.get());
      for (const auto& [start, length] : streams[i].pieces)
        if (length > 0) archive.pieces_.emplace_back(base + start, length);
    }
    archive.pieces_.push_back(slice(headers->directory_at, headers->text.size()));
    // Moving the owning pointers does not move the memory they own, so the views gathered above
    // stay valid.
    archive.buffers_.push_back(std::move(text));
    for (detail::DeflatedStream& s : streams) archive.buffers_.push_back(std::move(s.buffer));
  } catch (const std::bad_alloc&) {
    return err(CoreError::io("out of memory for the archive"));
  }
  archive.size_ = headers->archive_size;
  return archive;
}

// Writes the package to a staging file without ever holding the vault's whole compressed stream
// here. The caller has to pass the result to commit_staged, as write_package does.
CoreResult<StagedFile> stage_package(const std::filesystem::path& path,
                                     const PackageManifest& manifest, ByteView sealed_document,
                                     std::span<const std::string_view> atoms) {
  VX_TRY_ASSIGN(inputs, package_inputs(manifest, sealed_document, atoms));
  const std::vector<ByteView>& atom_pieces = inputs.atom_pieces;
  const std::size_t atoms_size = inputs.atoms_size;
  const ByteView manifest_bytes = as_bytes(inputs.manifest_text);
  const int level = static_cast<int>(kEntryOptions.level);
  std::array<detail::DeflatedStream, 3> streams;
  std::array<detail::ContainerEntry, 3> entries;
  // These two are compressed first because their compressed sizes decide where the vault's stream
  // begins in the file.
  const std::array<std::pair<std::string_view, ByteView>, 2> small = {{
      {kManifestEntry, manifest_bytes},
      {manifest.sealed_entry, sealed_document},
  }};
  for (std::size_t i = 0; i < small.size(); ++i) {
    const auto [name, data] = small[i];
    auto stream = detail::deflate_parallel(data, level, detail::deflate_threads(data.size()));
    if (!stream) return err(CoreError::io("cannot compress " + std::string(name)));
    entries[i] = {name, data.size(), stream->size, stream->crc, kZipDeflate};
    streams[i] = std::move(*stream);
  }
  // Each entry's stream follows its local header, which holds no extra field.
  std::array<std::uint64_t, 3> data_at{};
  // With 30-byte local headers, names of 13 and 15 bytes and a first stream of 200 bytes,
  // data_at[0] is 43, `at` becomes 243 and data_at[1] is 243 + 30 + 15 = 288.
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // entries[2] is filled only after the vault is compressed, so its name comes from the
    // constant. Its size is not needed, since no stream follows it.
    const std::string_view name = i < 2 ? entries[i].name : kVaultEntry;
    data_at[i] = at + detail::kLocalHeaderSize + name.size();
    at = data_at[i] + (i < 2 ? entries[i].compressed_size : 0);
  }

  // The sidecar's stream goes to the file block by block while the rest is compressed; its
  // header, and the directory, once its size and checksum are known.
  std::optional<CoreError> failure;
  const auto write = [&](StagingFile& file) -> Result<void> {
    const auto put = [&](std::uint64_t offset, std::span<const std::string_view> pieces) {
      auto written = file.write_at(offset, pieces);
      if (!written.ok()) failure = CoreError::io(written.error());
      return written.ok();
    };
    for (std::size_t i = 0; i < 2; ++i) {
      std::uint64_t offset = data_at[i];
      for (const auto& [start, length] : streams[i].pieces) {
        const std::string_view piece(reinterpret_cast<const char*>(streams[i].buffer.get()) + start,
                                     length);
        if (!put(offset, std::span(&piece, 1))) return err(failure->display());
        offset += length;
      }
    }
    // The offset advances by the length of each piece written, so the pieces must arrive in stream
    // order. Returning false after a failed write ends the compression without a stream.
    std::uint64_t offset = data_at[2];
    auto stream = detail::deflate_parallel(atom_pieces, level, detail::deflate_threads(atoms_size),
                                           [&](ByteView piece) {
                                             const std::string_view text = as_text(piece);
                                             if (!put(offset, std::span(&text, 1))) return false;
                                             offset += piece.size();
                                             return true;
                                           });
    if (!stream) {
      // A failed write has already recorded its own error, which must not be replaced by the
      // general compression message.
      if (!failure) failure = CoreError::io("cannot compress " + std::string(kVaultEntry));
      return err(failure->display());
    }
    entries[2] = {kVaultEntry, atoms_size, stream->size, stream->crc, kZipDeflate};
    auto headers = detail::container_headers(entries, kEntryOptions);
    if (!headers.ok()) {
      failure = CoreError::zip(std::move(headers).error());
      return err(failure->display());
    }
    const std::string_view text = headers->text;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t end = i + 1 < 3 ? headers->header_at[i + 1] : headers->directory_at;
      const std::string_view header =
          text.substr(headers->header_at[i], end - headers->header_at[i]);
      // A header is placed so that it ends where its stream starts: a 45-byte header for data at
      // 288 goes to 243. This holds only while container_headers writes headers of the length
      // assumed for data_at.
      if (!put(data_at[i] - header.size(), std::span(&header, 1))) return err(failure->display());
    }
    const std::string_view directory = text.substr(headers->directory_at);
    // The directory forms the end of the archive, so its offset is counted back from the total
    // size.
    if (!put(headers->archive_size - directory.size(), std::span(&directory, 1)))
      return err(failure->display());
    return {};
  };
  auto staged = stage_file_written(path, write);
  // The recorded failure takes precedence because it has the right kind. Without one, the error
  // arose in the staging itself and is reported as Io.
  if (!staged.ok()) return err(failure ? *failure : CoreError::io(std::move(staged).error()));
  return std::move(staged).value();
}

// Needs room for the compressed pieces and the joined copy at the same time.
CoreResult<Bytes> build_package(const PackageManifest& manifest, ByteView sealed_document,
                                ByteView atoms) {
  VX_TRY_ASSIGN(archive, compress_package(manifest, sealed_document, atoms));
  try {
    return archive.join();
  } catch (const std::bad_alloc&) {
    return err(CoreError::io("out of memory for the archive"));
  }
}

CoreResult<void> write_package(const std::filesystem::path& path, const PackageManifest& manifest,
                               ByteView sealed_document, ByteView atoms) {
  const std::string_view text = as_text(atoms);
  // If staging fails, the function returns here and nothing is committed to `path`.
  VX_TRY_ASSIGN(staged, stage_package(path, manifest, sealed_document, std::span(&text, 1)));
  auto written = commit_staged(staged);
  if (!written.ok()) return err(CoreError::io(std::move(written).error()));
  return {};
}

CoreResult<Bytes> read_package_entry(const ZipReader& archive, std::string_view name,
                                     std::uint64_t limit) {
  return archive.read(name, limit, kEntryTooLarge);
}

CoreResult<SealedPackage> open_package(ByteView bytes) {
  VX_TRY_ASSIGN(archive, ZipReader::open(bytes, kPackageRules));
  VX_TRY_ASSIGN(manifest_bytes, read_package_entry(archive, kManifestEntry, kManifestSizeLimit));
  VX_TRY_ASSIGN(manifest, manifest_from_json(as_text(manifest_bytes)));
  // Must come before the manifest's sealed_entry is used as a lookup name below, so that only the
  // one name matching its extension is ever read.
  VX_TRY(validate_manifest(manifest));
  SealedPackage package;
  VX_TRY_ASSIGN(sealed, read_package_entry(archive, manifest.sealed_entry, kSealedSizeLimit));
  VX_TRY_ASSIGN(atoms, read_package_entry(archive, kVaultEntry, kVaultSizeLimit));
  // Mirrors the writers' rule that neither part may be empty, so an entry that is present but has
  // no content is a format error.
  if (sealed.empty() || atoms.empty()) return err(CoreError::format(std::string(kEmptyPart)));
  package.manifest = std::move(manifest);
  package.sealed_document = std::move(sealed);
  package.atoms = std::move(atoms);
  return package;
}

CoreResult<SealedPackage> read_package(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) return err(CoreError::io(std::move(bytes).error()));
  // A file that cannot be read gives an Io error above; whatever is wrong with its content is
  // reported by open_package.
  return open_package(as_bytes(*bytes));
}

}  // namespace vantrope::core
