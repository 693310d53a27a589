#include "vantrope/seal-core/vault_json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "large_buffer.hpp"
#include "record_json.hpp"

namespace vantrope::core {

namespace {

using json::Presence;
using Ordered = nlohmann::ordered_json;
using Text = record_json::TakenText;

template <auto Member>
constexpr auto text_field(std::string_view name, Presence presence = Presence::Required) {
  return json::field<Member, Text>(name, presence);
}

constexpr json::Field<EncryptedDocument> kDocumentFields[] = {
    text_field<&EncryptedDocument::nonce>("nonce"),
    text_field<&EncryptedDocument::ciphertext>("ciphertext"),
    text_field<&EncryptedDocument::media_type>("media_type"),
};
constexpr auto kDocumentSpecs = json::specs_of(kDocumentFields);
constexpr json::RecordShape kDocumentShape{"struct EncryptedDocument", kDocumentSpecs, false};
constexpr json::Table<EncryptedDocument> kDocumentTable{kDocumentShape, kDocumentFields};
using Document = json::RecordCodec<kDocumentTable>;

// A document that is not there is written as null.
using OptionalDocument = json::OptionalOf<Document>;

constexpr json::Field<VaultAtom> kAtomFields[] = {
    text_field<&VaultAtom::token>("token"),
    text_field<&VaultAtom::atom_type>("atom_type"),
    json::field<&VaultAtom::group>("group"),
    text_field<&VaultAtom::risk>("risk"),
    text_field<&VaultAtom::nonce>("nonce"),
    text_field<&VaultAtom::ciphertext>("ciphertext"),
    text_field<&VaultAtom::location_binding>("location_binding"),
};
constexpr auto kAtomSpecs = json::specs_of(kAtomFields);
constexpr json::RecordShape kAtomShape{"struct VaultAtom", kAtomSpecs, false};
constexpr json::Table<VaultAtom> kAtomTable{kAtomShape, kAtomFields};
using Atoms = json::ListCodec<json::RecordCodec<kAtomTable>>;

// Fields added after the first schema are Default or Optional: an older sidecar reads with the
// record's defaults.
constexpr json::Field<VaultFile> kVaultFields[] = {
    json::field<&VaultFile::schema>("schema"),
    text_field<&VaultFile::document_id>("document_id"),
    text_field<&VaultFile::sealed_document_digest>("sealed_document_digest"),
    text_field<&VaultFile::created_at>("created_at"),
    json::field<&VaultFile::atoms, Atoms>("atoms"),
    text_field<&VaultFile::digest_algorithm>("digest_algorithm", Presence::Default),
    text_field<&VaultFile::seal_mode>("seal_mode", Presence::Default),
    text_field<&VaultFile::package_key_share_b64>("package_key_share_b64", Presence::Default),
    json::field<&VaultFile::encrypted_document, OptionalDocument>("encrypted_document"),
    json::field<&VaultFile::encrypted_original, OptionalDocument>("encrypted_original"),
    text_field<&VaultFile::render_fidelity>("render_fidelity", Presence::Default),
    json::field<&VaultFile::encrypted_text_index, OptionalDocument>("encrypted_text_index"),
};
constexpr auto kVaultSpecs = json::specs_of(kVaultFields);
constexpr json::RecordShape kVaultShape{"struct VaultFile", kVaultSpecs, true};
constexpr json::Table<VaultFile> kVaultTable{kVaultShape, kVaultFields};
constexpr json::Rule kVault = json::rules::record(kVaultShape);

// The defaults of the fields a sidecar may leave out.
VaultFile vault_defaults() {
  VaultFile v;
  v.digest_algorithm = default_digest_algorithm();
  v.seal_mode = default_seal_mode();
  return v;
}

json::ReadResult<VaultFile> read_vault(const json::Node& node) {
  return json::read_table(node, kVaultTable, vault_defaults());
}

// The sidecar is written directly rather than through the table's generic tree: its blobs are
// tens of megabytes of base64, which needs no escaping, and the generic writer goes through them
// one character at a time. The layout is the generic two-space dump's, byte for byte, and the
// members are the table's, in its order (the tests pin both).
bool needs_no_escape(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time. Taken as signed, the control bytes and every byte from 0x80 up
  // are below the space.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const auto bad = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
  };
  // Four at once, tested together: the test is what holds a single one back.
  for (; i + 64 <= s.size(); i += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(bad(i), bad(i + 16)), _mm_or_si128(bad(i + 32), bad(i + 48)));
    if (_mm_movemask_epi8(any) != 0) return false;
  }
  for (; i + 16 <= s.size(); i += 16)
    if (_mm_movemask_epi8(bad(i)) != 0) return false;
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Texts at least this long are left where they are when the writer keeps them outside.
constexpr std::size_t kOutsideFrom = std::size_t{64} << 10;

class PrettyWriter {
 public:
  // With `keep_outside`, long texts that need no escaping are not copied: the text written is
  // then the writer's own between the ranges of `outside()`.
  PrettyWriter(std::size_t reserve, bool keep_outside) : keep_outside_(keep_outside) {
    out_.reserve(reserve);
    detail::advise_huge_pages(out_.data(), reserve);
  }

  // Throws nlohmann's type_error for text that is not valid UTF-8, like the generic dump.
  void text(std::string_view s) {
    if (keep_outside_ && s.size() >= kOutsideFrom && needs_no_escape(s)) {
      out_ += '"';
      outside_.push_back({out_.size(), s});
      out_ += '"';
    } else if (needs_no_escape(s)) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      out_ += Ordered(std::string(s)).dump();
    }
  }
  void number(std::uint32_t n) { out_ += std::to_string(n); }
  void null() { out_ += "null"; }

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket, bool empty) {
    --depth_;
    if (!empty) newline();
    out_ += bracket;
    first_ = false;
  }
  // The separator and indent before an array item or an object key.
  void item() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void key(std::string_view name) {
    item();
    out_ += '"';
    out_ += name;
    out_ += "\": ";
  }
  void text_member(std::string_view name, std::string_view value) {
    key(name);
    text(value);
  }

  std::string take() { return std::move(out_); }
  // Each text left outside and where in the writer's own text it goes.
  const std::vector<std::pair<std::size_t, std::string_view>>& outside() const { return outside_; }

 private:
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(2 * depth_), ' ');
  }

  std::string out_;
  std::vector<std::pair<std::size_t, std::string_view>> outside_;
  bool keep_outside_ = false;
  int depth_ = 0;
  bool first_ = true;
};

void write_document(PrettyWriter& w, const std::optional<EncryptedDocument>& doc) {
  if (!doc) return w.null();
  w.open('{');
  w.text_member("nonce", doc->nonce);
  w.text_member("ciphertext", doc->ciphertext);
  w.text_member("media_type", doc->media_type);
  w.close('}', false);
}

std::size_t document_size(const std::optional<EncryptedDocument>& doc) {
  return doc ? doc->nonce.size() + doc->ciphertext.size() + doc->media_type.size() + 96 : 4;
}

void write_vault(PrettyWriter& w, const VaultFile& v) {
  w.open('{');
  w.key("schema");
  w.number(v.schema);
  w.text_member("document_id", v.document_id);
  w.text_member("sealed_document_digest", v.sealed_document_digest);
  w.text_member("created_at", v.created_at);
  w.key("atoms");
  w.open('[');
  for (const VaultAtom& a : v.atoms) {
    w.item();
    w.open('{');
    w.text_member("token", a.token);
    w.text_member("atom_type", a.atom_type);
    w.key("group");
    w.number(a.group);
    w.text_member("risk", a.risk);
    w.text_member("nonce", a.nonce);
    w.text_member("ciphertext", a.ciphertext);
    w.text_member("location_binding", a.location_binding);
    w.close('}', false);
  }
  w.close(']', v.atoms.empty());
  w.text_member("digest_algorithm", v.digest_algorithm);
  w.text_member("seal_mode", v.seal_mode);
  w.text_member("package_key_share_b64", v.package_key_share_b64);
  w.key("encrypted_document");
  write_document(w, v.encrypted_document);
  w.key("encrypted_original");
  write_document(w, v.encrypted_original);
  w.text_member("render_fidelity", v.render_fidelity);
  w.key("encrypted_text_index");
  write_document(w, v.encrypted_text_index);
  w.close('}', false);
}

// Room for the whole text.
std::size_t text_size(const VaultFile& v) {
  std::size_t size = 512 + v.document_id.size() + v.sealed_document_digest.size() +
                     v.created_at.size() + v.digest_algorithm.size() + v.seal_mode.size() +
                     v.package_key_share_b64.size() + v.render_fidelity.size() +
                     document_size(v.encrypted_document) + document_size(v.encrypted_original) +
                     document_size(v.encrypted_text_index);
  for (const VaultAtom& a : v.atoms)
    size += 200 + a.token.size() + a.atom_type.size() + a.risk.size() + a.nonce.size() +
            a.ciphertext.size() + a.location_binding.size();
  return size;
}

}  // namespace

CoreResult<VaultFile> vault_from_json(std::string_view text) {
  return record_json::from_text<VaultFile>(text, kVault, read_vault);
}

CoreResult<std::string> vault_to_pretty_json(const VaultFile& v) {
  try {
    PrettyWriter w(text_size(v), false);
    write_vault(w, v);
    return w.take();
  } catch (const nlohmann::json::exception& e) {
    return err(CoreError::serialization(e.what()));
  }
}

std::string PiecedText::join() const {
  std::string out;
  detail::size_large_buffer(out, size_);
  std::size_t at = 0;
  for (const std::string_view piece : pieces_) {
    std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  return out;
}

CoreResult<PiecedText> vault_to_pretty_json_pieces(const VaultFile& v) {
  try {
    std::size_t outside = 0;
    for (const auto* doc : {&v.encrypted_document, &v.encrypted_original, &v.encrypted_text_index})
      if (*doc && (*doc)->ciphertext.size() >= kOutsideFrom) outside += (*doc)->ciphertext.size();
    PrettyWriter w(text_size(v) - std::min(outside, text_size(v)) + 256, true);
    write_vault(w, v);
    PiecedText text;
    text.own_ = std::make_unique<std::string>(w.take());
    const std::string_view own = *text.own_;
    std::size_t from = 0;
    for (const auto& [at, long_text] : w.outside()) {
      text.pieces_.push_back(own.substr(from, at - from));
      text.pieces_.push_back(long_text);
      from = at;
    }
    text.pieces_.push_back(own.substr(from));
    for (const std::string_view piece : text.pieces_) text.size_ += piece.size();
    return text;
  } catch (const nlohmann::json::exception& e) {
    return err(CoreError::serialization(e.what()));
  }
}

}  // namespace vantrope::core
