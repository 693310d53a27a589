// The text of store.json written piece by piece, byte for byte that of store_to_pretty_json,
// so that a large store is written without its whole text in memory and, by a writer that
// takes the store's lock for each piece, without holding up the store's other users.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "vantrope/policy-server/store.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::policy {

// Walks the store in key order and remembers where it stopped by key, so that the store may
// change between pieces: each record is then written as it was when its piece was made. Only
// the first `receipts` receipts are written (receipts are only ever appended).
class StoreTextWriter {
 public:
  explicit StoreTextWriter(std::size_t receipts) : receipts_(receipts) {}

  // Appends the text of up to `records` more records to `out`; true once the text is whole.
  bool write_some(const Store& store, std::size_t records, std::string& out);

 private:
  template <class T, class Write>
  bool map_some(const RecordMap<T>& map, std::string_view name, bool optional, Write write,
                std::size_t& records, std::string& out);
  bool receipts_some(const Store& store, std::size_t& records, std::string& out);
  void begin_member(std::string_view name, std::string& out);

  int section_ = -1;  // -1: not begun; past the last section: whole
  bool in_member_ = false;
  bool any_entry_ = false;
  bool any_member_ = false;
  std::optional<std::string> last_key_;
  std::size_t receipt_ = 0;
  std::size_t receipts_;
};

// The whole text, as store_to_pretty_json writes it.
std::string store_text(const Store& store);

// store.json staged beside `path` (not yet in place), with its text's SHA-256 and size.
struct StagedStore {
  StagedFile file;
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};

// Stages the text of `store`. With `mutex`, each piece is made while holding it and written
// to the file without it, so the store may change meanwhile (the text then holds each record
// as it was when reached); while `waiting` counts others that wait for the mutex, the next
// piece waits for them. Fails when writing fails or `cancel` is set.
Result<StagedStore> stage_store(const std::filesystem::path& path, const Store& store,
                                std::size_t receipts, std::mutex* mutex = nullptr,
                                const std::atomic<bool>* cancel = nullptr,
                                const std::atomic<int>* waiting = nullptr);

}  // namespace vantrope::policy
