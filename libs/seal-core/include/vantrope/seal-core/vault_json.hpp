// The JSON text of a sidecar: read strictly, written in the fixed indented layout.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-core/error.hpp"
#include "vantrope/seal-core/vault.hpp"

namespace vantrope::core {

// Object or array form; unknown keys skipped, repeated keys refused, defaults for the keys
// that older sidecars lack. Failures are Serialization with the reader's description.
CoreResult<VaultFile> vault_from_json(std::string_view text);

// Two-space indent, keys in declared order, absent blobs as null, no line break at the end.
// Fails (Serialization) only for text that is not valid UTF-8.
CoreResult<std::string> vault_to_pretty_json(const VaultFile& vault);

// The same text as pieces, in order: the long texts that need no escaping (the blobs' base64)
// are not copied but point into the vault, which must outlive the pieces unchanged.
class PiecedText {
 public:
  std::span<const std::string_view> pieces() const { return pieces_; }
  std::size_t size() const { return size_; }
  std::string join() const;

 private:
  friend CoreResult<PiecedText> vault_to_pretty_json_pieces(const VaultFile&);
  std::unique_ptr<std::string> own_;  // the rest of the text; its bytes never move
  std::vector<std::string_view> pieces_;
  std::size_t size_ = 0;
};

CoreResult<PiecedText> vault_to_pretty_json_pieces(const VaultFile& vault);

}  // namespace vantrope::core
