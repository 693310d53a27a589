/*
 * Maps the two backup records to and from JSON: the outer bundle, and the list of entries that is
 * encrypted inside it. Each record has one field table, from which its shape, its rule and its
 * codec are derived, so reading and writing use the same keys. Reading hands the text, a rule and
 * a reader function to record_json; writing builds a JSON value from the table and dumps it.
 */
#include "vantrope/seal-core/backup_json.hpp"

#include "record_json.hpp"

namespace vantrope::core {

namespace {

using Text = record_json::TakenText;

// These keys are the stored format: renaming one changes what is written and what existing backups
// are matched against.
constexpr json::Field<BundleFile> kBundleFields[] = {
    json::field<&BundleFile::schema>("schema"),
    json::field<&BundleFile::kdf, Text>("kdf"),
    json::field<&BundleFile::iterations>("iterations"),
    json::field<&BundleFile::salt_b64, Text>("salt_b64"),
    json::field<&BundleFile::nonce_b64, Text>("nonce_b64"),
    json::field<&BundleFile::ciphertext_b64, Text>("ciphertext_b64"),
};
constexpr auto kBundleSpecs = json::specs_of(kBundleFields);
constexpr json::RecordShape kBundleShape{"struct BundleFile", kBundleSpecs, false};
constexpr json::Table<BundleFile> kBundleTable{kBundleShape, kBundleFields};
constexpr json::Rule kBundle = json::rules::record(kBundleShape);

// Entry contents travel as base64 text because JSON strings cannot carry arbitrary bytes; this
// layer neither encodes nor decodes them.
constexpr json::Field<BackupEntry> kEntryFields[] = {
    json::field<&BackupEntry::name, Text>("name"),
    json::field<&BackupEntry::data_b64, Text>("data_b64"),
};
constexpr auto kEntrySpecs = json::specs_of(kEntryFields);
constexpr json::RecordShape kEntryShape{"struct BackupEntry", kEntrySpecs, false};
constexpr json::Table<BackupEntry> kEntryTable{kEntryShape, kEntryFields};
using Entry = json::RecordCodec<kEntryTable>;
using Entries = json::ListCodec<Entry>;
constexpr std::string_view kEntriesName = "a sequence of struct BackupEntry";
// Built from the entry codec's own rule, so a field added to kEntryFields reaches the list rule
// too.
constexpr json::Rule kEntries = json::rules::list(Entry::rule, kEntriesName);

json::ReadResult<BundleFile> read_bundle(const json::Node& node) {
  return json::read_table(node, kBundleTable);
}

json::ReadResult<std::vector<BackupEntry>> read_entries(const json::Node& node) {
  return Entries::read(node, kEntriesName);
}

}  // namespace

CoreResult<BundleFile> bundle_from_json(std::string_view text) {
  return record_json::from_text<BundleFile>(text, kBundle, read_bundle);
}

// Indented, since this is the outer document; its binary values are already base64 text.
CoreResult<std::string> bundle_to_pretty_json(const BundleFile& b) {
  return record_json::dump_pretty(json::store_form(b, kBundleTable));
}

CoreResult<std::vector<BackupEntry>> backup_entries_from_json(std::string_view text) {
  return record_json::from_text<std::vector<BackupEntry>>(text, kEntries, read_entries);
}

// Compact, since this text is only encrypted, never shown. It contains the entries in the clear,
// so the caller has to wipe it after use.
CoreResult<std::string> backup_entries_to_json_bytes(const std::vector<BackupEntry>& entries) {
  return record_json::dump_compact(Entries::write<nlohmann::ordered_json>(entries));
}

}  // namespace vantrope::core
