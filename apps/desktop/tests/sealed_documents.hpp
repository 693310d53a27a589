// Sealed documents for the registry and integrity tests, made as the seal makes them: the
// sealed part and the sidecar in the document's folder of the data folder, the package written
// with the sealing core's package writer next to the source, and the registry entry.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "documents/doc_format.hpp"
#include "registry/local_registry.hpp"
#include "sealing/selective_seal.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/seal-core/vault_json.hpp"
#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop::testing {

// The value of a fixture step that cannot fail in a sound test.
template <class R>
auto must(R&& result, std::string_view what) {
  // A failed step throws, so a broken fixture stops the test at that step, and what names the step
  // in the message.
  if (!result.ok()) throw std::runtime_error(std::string(what) + " failed");
  // A result without a value yields nothing. Otherwise the value is built anew from the result and
  // returned by value, so it doesn't refer to a temporary result that ends with the call.
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>)
    return typename std::decay_t<R>::value_type(std::forward<R>(result).value());
}

// One sealed document in memory and on disk. The files don't follow later changes to these fields:
// a test that alters one calls write_parts or write_package_file again, with record_digest first
// if the sealed bytes changed and the digest should still match.
struct SealedDocument {
  LocalDoc entry;
  core::PackageManifest manifest;
  std::string sealed;  // the sealed part's bytes
  core::VaultFile vault;
  std::vector<std::string> values;  // a selective seal's chosen values, in token order
};

inline std::string sidecar_text(const core::VaultFile& vault) {
  return must(core::vault_to_pretty_json(vault), "vault_to_pretty_json");
}

// The sealed part and the sidecar at the entry's paths.
inline void write_parts(const SealedDocument& doc) {
  vantrope::testing::write_bytes(doc.entry.sealed_path, doc.sealed);
  vantrope::testing::write_bytes(doc.entry.vault_path, sidecar_text(doc.vault));
}

// The path is separate from entry.package_path, so a test can put a package elsewhere. The
// temporary sidecar text lives until the whole call ends, which keeps the byte view of it valid.
inline void write_package_file(const SealedDocument& doc, const std::filesystem::path& path) {
  must(core::write_package(path, doc.manifest, as_bytes(doc.sealed),
                           as_bytes(sidecar_text(doc.vault))),
       "write_package");
}

// A DOCX with one paragraph per line.
inline Bytes docx_of(const std::vector<std::string>& paragraphs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>";
  // The text goes into the XML unescaped, so paragraphs must not contain & or <.
  for (const std::string& p : paragraphs) xml += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
      "PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  auto zip = must(core::ZipWriter::create(), "ZipWriter");
  must(zip.add("[Content_Types].xml", to_bytes(types), {}), "zip add");
  must(zip.add("word/document.xml", to_bytes(xml), {}), "zip add");
  return must(zip.finish(), "zip finish");
}

// Each seal runs in the same order: start fills the metadata, the caller makes the sealed bytes,
// record_digest hashes them, the hidden content is encrypted with that digest, and finish writes
// and registers. One key serves all documents of a sealer.
class DocumentSealer {
 public:
  DocumentSealer(std::filesystem::path data_dir, std::filesystem::path source_dir)
      : data_dir_(std::move(data_dir)), source_dir_(std::move(source_dir)) {}

  // Recorded with digest_algorithm "hmac-sha256-v1" under this key instead of "sha256".
  void use_hmac(Bytes key) { hmac_key_ = std::move(key); }

  // A whole-document seal of a CSV: the lock text stands in the package, the rendition travels
  // encrypted in the sidecar.
  SealedDocument seal_full(std::string_view stem = "report") {
    SealedDocument doc = start(DocFormat::Csv, stem, core::kSealModeFullDocument);
    // The document id is part of the lock text, so the digest differs from one document to the
    // next.
    doc.sealed =
        "VANTROPE SEALED DOCUMENT\nDOCUMENT_ID=" + doc.vault.document_id + "\nFORMAT=csv\n";
    // Must come before encrypt_document, which takes the digest as an input.
    record_digest(doc);
    doc.vault.encrypted_document =
        core::encrypt_document(key_, doc.vault.document_id, doc.vault.sealed_document_digest,
                               core::kMediaTypePdf, as_bytes(std::string("%PDF-1.7 rendition")));
    doc.vault.render_fidelity = "native";
    // The whole document counts as one here, while vault.atoms stays empty.
    doc.entry.atom_count = 1;
    return finish(std::move(doc));
  }

  // A selective seal of a DOCX whose two values are replaced by placeholder tags.
  SealedDocument seal_selective(std::string_view stem = "contract") {
    SealedDocument doc = start(DocFormat::Docx, stem, core::kSealModeSelective);
    const Bytes source =
        docx_of({"Account holder: Kim Minsu", "계좌 110-123-456789 입금", "Closing line"});
    // Span offsets count bytes in this extracted text, not in the DOCX file or in characters.
    const std::string text = must(extract_analysis_text(DocFormat::Docx, source), "text");
    doc.values = {"Kim Minsu", "110-123-456789"};
    const std::vector<std::string> risks = {"높음", "매우높음"};
    std::vector<formats::SealSpan> spans;
    std::vector<std::string> tokens;
    // Values are listed in text order, so the spans ascend, and index i means the same value in
    // values, risks and tokens. Each value must occur in the text, as the result of find is used
    // unchecked. Within its UTF-8 paragraph the account number starts at byte 7 (two 3-byte
    // syllables and a space) and ends at 21.
    for (const std::string& value : doc.values) {
      const std::size_t at = text.find(value);
      tokens.push_back(core::new_token());
      spans.push_back({at, at + value.size(), "[" + tokens.back() + "]"});
    }
    const Bytes sealed =
        must(desktop::seal_selective(DocFormat::Docx, source, spans), "seal_selective");
    doc.sealed.assign(sealed.begin(), sealed.end());
    record_digest(doc);
    // The placeholders shift what follows them: a tag of n bytes in place of the 9-byte name moves
    // the account number by n - 9. The offsets for the bindings are therefore taken from the
    // sealed text, not from the spans.
    const std::string sealed_text =
        must(extract_analysis_text(DocFormat::Docx, as_bytes(doc.sealed)), "sealed text");
    const auto places = must(formats::locate_tokens(sealed_text, tokens), "locate_tokens");
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string binding =
          core::location_binding(doc.vault.document_id, tokens[i], places[i].offset);
      // Encryption takes the digest of the finished sealed part and the token's place in it, so it
      // can only run after both are known.
      doc.vault.atoms.push_back(core::encrypt_atom(
          key_.view(), doc.vault.document_id, doc.vault.sealed_document_digest, tokens[i], "name",
          risk_group(risks[i]), risks[i], doc.values[i], binding));
    }
    doc.entry.atom_count = doc.vault.atoms.size();
    doc.entry.groups = document_groups(risks);
    return finish(std::move(doc));
  }

  // The digest of the sealed part as the sidecar records it, in the sidecar and the manifest.
  void record_digest(SealedDocument& doc) const {
    // An empty HMAC key selects plain SHA-256, the same test that start uses for the algorithm
    // name. Call use_hmac before sealing so that name and digest agree. Calling this again after
    // changing doc.sealed updates only the digests; content already encrypted was made with the
    // old one.
    doc.vault.sealed_document_digest = hmac_key_.empty()
                                           ? core::sha256_hex(doc.sealed)
                                           : core::hmac_sha256_hex(hmac_key_, as_bytes(doc.sealed));
    doc.manifest.sealed_document_digest = doc.vault.sealed_document_digest;
  }

 private:
  // Fills all that is known before sealing; digests, encrypted content, atom count and groups are
  // left to the caller. Each call draws a new id, but the package path depends only on the stem,
  // so documents that need separate packages need different stems.
  SealedDocument start(DocFormat kind, std::string_view stem, std::string_view mode) {
    SealedDocument doc;
    const std::string id = core::random_id("doc");
    const DocumentFiles files = must(document_files(data_dir_, id, kind), "document_files");
    must(create_private_dirs(files.folder), "folder");
    const std::string ext(extension(kind));

    doc.vault.schema = 2;
    doc.vault.document_id = id;
    doc.vault.created_at = "2026-05-04T09:30:00Z";
    doc.vault.digest_algorithm =
        std::string(hmac_key_.empty() ? core::kDigestSha256 : core::kDigestHmacV1);
    doc.vault.seal_mode = std::string(mode);
    // Only share_a goes into the sidecar; the other share is dropped when this function returns.
    const core::KeyShares shares = core::split_key(key_.view());
    doc.vault.package_key_share_b64 = base64_encode(shares.share_a);

    doc.manifest.document_id = id;
    doc.manifest.label = "분기 보고서";
    // The extension comes without its dot: stem "report" and "csv" give "report.csv".
    doc.manifest.original_file_name = std::string(stem) + "." + ext;
    doc.manifest.original_extension = ext;
    doc.manifest.sealed_entry = core::sealed_entry_name(ext);
    doc.manifest.policy_server_url = std::string(cloud_base_url());
    doc.manifest.created_at = doc.vault.created_at;
    doc.manifest.seal_mode = doc.vault.seal_mode;

    doc.entry.document_id = id;
    doc.entry.label = doc.manifest.label;
    doc.entry.file_name = doc.manifest.original_file_name;
    doc.entry.sealed_path = path_text(files.sealed);
    doc.entry.vault_path = path_text(files.vault);
    doc.entry.package_path =
        path_text(source_dir_ / ("OPEN-WITH-VANTROPE__" + std::string(stem) + ".vxseal"));
    // The registry entry gets the current time, unlike the fixed created_at in the sidecar and
    // manifest.
    doc.entry.created_at = UtcTime::now();
    return doc;
  }

  // The registry entry is added last, once the files it points to are written.
  SealedDocument finish(SealedDocument doc) const {
    write_parts(doc);
    write_package_file(doc, doc.entry.package_path);
    must(add_sealed_document(data_dir_, doc.entry), "add_sealed_document");
    return doc;
  }

  std::filesystem::path data_dir_;
  std::filesystem::path source_dir_;
  core::SecretKey key_ = core::random_secret_key();
  Bytes hmac_key_;
};

}  // namespace vantrope::desktop::testing
