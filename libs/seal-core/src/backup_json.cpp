#include "vantrope/seal-core/backup_json.hpp"

#include <array>

#include "record_json.hpp"

namespace vantrope::core {

namespace {

using json::FieldSpec;
using json::Presence;
using record_json::take_text;

constexpr std::array<FieldSpec, 6> kBundleFields = {{
    {"schema", Presence::Required, json::rules::u32},
    {"kdf", Presence::Required, json::rules::text},
    {"iterations", Presence::Required, json::rules::u32},
    {"salt_b64", Presence::Required, json::rules::text},
    {"nonce_b64", Presence::Required, json::rules::text},
    {"ciphertext_b64", Presence::Required, json::rules::text},
}};
constexpr std::array<FieldSpec, 2> kEntryFields = {{
    {"name", Presence::Required, json::rules::text},
    {"data_b64", Presence::Required, json::rules::text},
}};
constexpr json::RecordShape kBundleShape{"struct BundleFile", kBundleFields, false};
constexpr json::RecordShape kEntryShape{"struct BackupEntry", kEntryFields, false};
constexpr json::Rule kBundle = json::rules::record(kBundleShape);
constexpr json::Rule kEntry = json::rules::record(kEntryShape);
constexpr std::string_view kEntriesName = "a sequence of struct BackupEntry";
constexpr json::Rule kEntries = json::rules::list(kEntry, kEntriesName);

json::ReadResult<BundleFile> read_bundle(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kBundleShape));
  BundleFile b;
  VX_TRY_ASSIGN(schema, json::as_u32(*f[0], "schema"));
  VX_TRY_ASSIGN(kdf, take_text(*f[1], "kdf"));
  VX_TRY_ASSIGN(iterations, json::as_u32(*f[2], "iterations"));
  VX_TRY_ASSIGN(salt, take_text(*f[3], "salt_b64"));
  VX_TRY_ASSIGN(nonce, take_text(*f[4], "nonce_b64"));
  VX_TRY_ASSIGN(ciphertext, take_text(*f[5], "ciphertext_b64"));
  b.schema = schema;
  b.kdf = std::move(kdf);
  b.iterations = iterations;
  b.salt_b64 = std::move(salt);
  b.nonce_b64 = std::move(nonce);
  b.ciphertext_b64 = std::move(ciphertext);
  return b;
}

json::ReadResult<std::vector<BackupEntry>> read_entries(const json::Node& node) {
  VX_TRY_ASSIGN(array, json::as_array(node, kEntriesName));
  std::vector<BackupEntry> out;
  out.reserve(array->items.size());
  for (const json::Node& item : array->items) {
    VX_TRY_ASSIGN(f, json::read_record(item, kEntryShape));
    VX_TRY_ASSIGN(name, take_text(*f[0], "name"));
    VX_TRY_ASSIGN(data, take_text(*f[1], "data_b64"));
    out.push_back({std::move(name), std::move(data)});
  }
  return out;
}

}  // namespace

CoreResult<BundleFile> bundle_from_json(std::string_view text) {
  return record_json::from_text<BundleFile>(text, kBundle, read_bundle);
}

CoreResult<std::string> bundle_to_pretty_json(const BundleFile& b) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = b.schema;
  out["kdf"] = b.kdf;
  out["iterations"] = b.iterations;
  out["salt_b64"] = b.salt_b64;
  out["nonce_b64"] = b.nonce_b64;
  out["ciphertext_b64"] = b.ciphertext_b64;
  return record_json::dump_pretty(out);
}

CoreResult<std::vector<BackupEntry>> backup_entries_from_json(std::string_view text) {
  return record_json::from_text<std::vector<BackupEntry>>(text, kEntries, read_entries);
}

CoreResult<std::string> backup_entries_to_json_bytes(const std::vector<BackupEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const BackupEntry& e : entries) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = e.name;
    entry["data_b64"] = e.data_b64;
    out.push_back(std::move(entry));
  }
  return record_json::dump_compact(out);
}

}  // namespace vantrope::core
