#include "registry/local_doc.hpp"

#include <nlohmann/json.hpp>

#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {

namespace {

using json::Node;
using json::ReadResult;
using Ordered = nlohmann::ordered_json;

constexpr json::RecordShape kLocalDocShape{"struct LocalDoc", kLocalDocFields};
constexpr json::Rule kLocalDoc = json::rules::record(kLocalDocShape);
constexpr json::Rule kRegistry = json::rules::list(kLocalDoc);

std::string_view key(std::size_t i) { return kLocalDocFields[i].name; }

ReadResult<LocalDoc> local_doc_from_node(const Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kLocalDocShape));
  LocalDoc doc;
  VX_TRY_ASSIGN(document_id, json::as_text(*f[0], key(0)));
  VX_TRY_ASSIGN(label, json::as_text(*f[1], key(1)));
  VX_TRY_ASSIGN(file_name, json::as_text(*f[2], key(2)));
  VX_TRY_ASSIGN(sealed_path, json::as_text(*f[3], key(3)));
  VX_TRY_ASSIGN(vault_path, json::as_text(*f[4], key(4)));
  if (f[5] != nullptr) {
    VX_TRY_ASSIGN(package_path, json::as_text(*f[5], key(5)));
    doc.package_path = std::move(package_path);
  }
  VX_TRY_ASSIGN(created_at, json::as_time(*f[6], key(6)));
  VX_TRY_ASSIGN(atom_count, json::as_u64(*f[7], key(7)));
  VX_TRY_ASSIGN(groups, json::as_u32_list(*f[8], key(8)));
  doc.document_id = std::move(document_id);
  doc.label = std::move(label);
  doc.file_name = std::move(file_name);
  doc.sealed_path = std::move(sealed_path);
  doc.vault_path = std::move(vault_path);
  doc.created_at = created_at;
  doc.atom_count = atom_count;
  doc.groups = std::move(groups);
  return doc;
}

Ordered local_doc_json(const LocalDoc& doc) {
  Ordered out = Ordered::object();
  out[key(0)] = doc.document_id;
  out[key(1)] = doc.label;
  out[key(2)] = doc.file_name;
  out[key(3)] = doc.sealed_path;
  out[key(4)] = doc.vault_path;
  out[key(5)] = doc.package_path;
  out[key(6)] = format_rfc3339(doc.created_at, Fraction::Auto, Zone::Z);
  out[key(7)] = doc.atom_count;
  out[key(8)] = doc.groups;
  return out;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

ReadResult<std::vector<LocalDoc>> registry_from_json(std::string_view text) {
  VX_TRY_ASSIGN(tree, json::read_strict(text, kRegistry));
  std::vector<LocalDoc> entries;
  entries.reserve(tree.items.size());
  for (const Node& item : tree.items) {
    VX_TRY_ASSIGN(doc, local_doc_from_node(item));
    entries.push_back(std::move(doc));
  }
  return entries;
}

std::string registry_to_pretty_json(const std::vector<LocalDoc>& entries) {
  Ordered list = Ordered::array();
  for (const LocalDoc& doc : entries) list.push_back(local_doc_json(doc));
  // Texts read from JSON are valid UTF-8; an entry built from a path that is not gets U+FFFD for
  // a bad byte rather than a failed save.
  return list.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace vantrope::desktop
