/*
 * Turns a store into its JSON text in pieces that can be resumed, and stages that text as a file
 * together with its digest. write_some steps through the sections in a fixed order, and map_some
 * or receipts_some adds records until the call's budget is spent. The position lives in the
 * writer's members, so one writer makes one text and is called until it returns true. store_text
 * gathers the pieces in memory, while stage_store hashes each one and writes it at the next
 * offset.
 */
#include "store_text.hpp"

#include <openssl/evp.h>

#include <memory>

#include "vantrope/support/bytes.hpp"

namespace vantrope::policy {
namespace {

// Entries and elements stand two levels deep: their lines are indented four more spaces.
void nested_text(std::string& out, const OrderedJson& value) {
  // The first line gets no indent because it follows the key or the indent that the caller has
  // already written. Each later line gets four spaces on top of its own, so one indented by two
  // ends up at six.
  const std::string flat = to_pretty(value);
  std::size_t from = 0;
  for (std::size_t lf; (lf = flat.find('\n', from)) != std::string::npos; from = lf + 1) {
    out.append(flat, from, lf + 1 - from);
    out += "    ";
  }
  out.append(flat, from);
}

// The records of a piece, so that a writer that holds a lock for each holds it briefly.
constexpr std::size_t kPieceRecords = 256;
// Text gathered before it goes to the file.
constexpr std::size_t kPieceBytes = 1u << 20;

}  // namespace

// The comma goes before a member and not after it, because the optional maps that follow may all
// be left out.
void StoreTextWriter::begin_member(std::string_view name, std::string& out) {
  out += any_member_ ? ",\n  \"" : "  \"";
  any_member_ = true;
  out += name;
  out += "\": ";
}

// Returns true once the member is closed or left out, and false when the budget ran out first.
// `records` is lowered in place, so the next section gets what is left.
template <class T, class Write>
bool StoreTextWriter::map_some(const RecordMap<T>& map, std::string_view name, bool optional,
                               Write write, std::size_t& records, std::string& out) {
  if (!in_member_) {
    // A workspace map is written only when it holds a record.
    if (optional && map.empty()) return true;
    begin_member(name, out);
    in_member_ = true;
    any_entry_ = false;
    last_key_.reset();
  }
  // Looks the place up by key because an iterator kept between calls might not survive a change to
  // the map. This works even if the last written record is gone; a record added behind that key is
  // not written, one added ahead of it is.
  auto it = last_key_ ? map.upper_bound(*last_key_) : map.begin();
  for (; it != map.end() && records > 0; ++it, --records) {
    out += any_entry_ ? ",\n    " : "{\n    ";
    any_entry_ = true;
    out += to_compact(OrderedJson(it->first));
    out += ": ";
    nested_text(out, write(it->second));
    last_key_ = it->first;
  }
  if (it != map.end()) return false;
  // The opening brace comes with the first entry, so a map that was emptied after its name was
  // written still closes as "{}".
  out += any_entry_ ? "\n  }" : "{}";
  in_member_ = false;
  return true;
}

bool StoreTextWriter::receipts_some(const Store& store, std::size_t& records, std::string& out) {
  // The count is fixed when the writer is made, so receipts appended during the write stay out;
  // the minimum keeps the index within the list.
  const std::size_t count = std::min(receipts_, store.receipts.size());
  if (!in_member_) {
    begin_member("receipts", out);
    in_member_ = true;
    receipt_ = 0;
  }
  for (; receipt_ < count && records > 0; ++receipt_, --records) {
    out += receipt_ > 0 ? ",\n    " : "[\n    ";
    nested_text(out, signed_receipt_to_json(store.receipts[receipt_]));
  }
  if (receipt_ < count) return false;
  out += count > 0 ? "\n  ]" : "[]";
  in_member_ = false;
  return true;
}

bool StoreTextWriter::write_some(const Store& store, std::size_t records, std::string& out) {
  if (section_ < 0) {
    out += "{\n";
    section_ = 0;
  }
  // One call may cross several sections. With a budget of 256, 100 devices and 300 documents, the
  // first call writes the devices and 156 documents, and the second starts with the other 144.
  for (;;) {
    bool done = true;
    switch (section_) {
      case 0:
        done = map_some(store.devices, "devices", false, device_to_json, records, out);
        break;
      case 1:
        done = map_some(store.documents, "documents", false, doc_to_json, records, out);
        break;
      case 2:
        done = map_some(store.leases, "leases", false, lease_rec_to_json, records, out);
        break;
      case 3:
        done = map_some(store.sessions, "sessions", false, session_to_json, records, out);
        break;
      case 4:
        done = receipts_some(store, records, out);
        break;
      case 5:
        done = map_some(store.pending_destroys, "pending_destroys", false, pending_destroy_to_json,
                        records, out);
        break;
      case 6:
        done = map_some(store.workspaces, "workspaces", true, workspace_to_json, records, out);
        break;
      case 7:
        done = map_some(store.members, "members", true, member_to_json, records, out);
        break;
      case 8:
        done = map_some(store.enrollments, "enrollments", true, enrollment_to_json, records, out);
        break;
      case 9:
        done = map_some(store.invitations, "invitations", true, invitation_to_json, records, out);
        break;
      case 10:
        done = map_some(store.grants, "grants", true, grant_to_json, records, out);
        break;
      case 11:
        done = map_some(store.document_workspaces, "document_workspaces", true,
                        doc_workspace_to_json, records, out);
        break;
      case 12:
        done = map_some(store.dropped_sessions, "dropped_sessions", true, dropped_session_to_json,
                        records, out);
        break;
      // Moving past this section makes a further call return true without adding a second closing
      // brace.
      case 13:
        out += "\n}";
        ++section_;
        return true;
      default:
        return true;
    }
    if (!done) return false;
    ++section_;
  }
}

std::string store_text(const Store& store) {
  std::string out;
  StoreTextWriter writer(store.receipts.size());
  while (!writer.write_some(store, kPieceRecords, out)) {
  }
  return out;
}

Result<StagedStore> stage_store(const std::filesystem::path& path, const Store& store,
                                std::size_t receipts, std::mutex* mutex,
                                const std::atomic<bool>* cancel, const std::atomic<int>* waiting) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return err(std::string("store.json: cannot start its digest"));
  std::uint64_t size = 0;
  auto staged = stage_file_written(path, [&](StagingFile& file) -> Result<void> {
    StoreTextWriter writer(receipts);
    std::string piece;
    for (bool whole = false; !whole;) {
      // Looked at once for each piece, so a cancel takes effect between pieces and not within one.
      if (cancel && cancel->load()) return err(std::string("store.json: the write was called off"));
      // The mutex is taken again at once after each piece: those that wait for it would
      // rarely get it before this thread, and would wait for the whole text.
      if (waiting)
        for (int n = waiting->load(); n > 0; n = waiting->load()) waiting->wait(n);
      {
        // Stays empty without a mutex. The block ends before the hashing and the file write, so
        // the lock is held only while text is made.
        std::unique_lock<std::mutex> lock;
        if (mutex) lock = std::unique_lock(*mutex);
        // Under the lock, one piece of records at a time; without it, pieces of a megabyte.
        do {
          // Adds to what `piece` already holds. Without a mutex the size is checked after each
          // batch of records, so a piece can exceed the limit by part of a batch.
          whole = writer.write_some(store, kPieceRecords, piece);
        } while (!whole && !mutex && piece.size() < kPieceBytes);
      }
      // Pieces are hashed in the order they are written, which gives the digest of the whole text
      // without reading the file back.
      EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
      const std::string_view pieces[] = {piece};
      VX_TRY(file.write_at(size, pieces));
      // `size` is both the offset of the next piece and, at the end, the size that is returned.
      size += piece.size();
      piece.clear();
    }
    return {};
  });
  if (!staged.ok()) return err(std::move(staged).error());
  // Large enough for any EVP digest; SHA-256 fills 32 bytes, and `length` limits the hex text to
  // those, giving 64 digits.
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), hash, &length) != 1)
    return err(std::string("store.json: cannot end its digest"));
  return StagedStore{std::move(staged).value(), hex_encode(ByteView(hash, length)), size};
}

}  // namespace vantrope::policy
