#include "registry/local_doc.hpp"

#include <nlohmann/json.hpp>

#include "vantrope/support/json_fields.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {

namespace {

using json::field;
using json::ReadResult;
using Ordered = nlohmann::ordered_json;

// The keys in declared order, which is also their order in the file.
constexpr json::Field<LocalDoc> kLocalDocFields[] = {
    field<&LocalDoc::document_id>("document_id"),
    field<&LocalDoc::label>("label"),
    field<&LocalDoc::file_name>("file_name"),
    field<&LocalDoc::sealed_path>("sealed_path"),
    field<&LocalDoc::vault_path>("vault_path"),
    field<&LocalDoc::package_path>("package_path", json::Presence::Default),
    field<&LocalDoc::created_at>("created_at"),
    field<&LocalDoc::atom_count>("atom_count"),
    field<&LocalDoc::groups>("groups"),
};
constexpr auto kLocalDocSpecs = json::specs_of(kLocalDocFields);
constexpr json::RecordShape kLocalDocShape{"struct LocalDoc", kLocalDocSpecs};
constexpr json::Table<LocalDoc> kLocalDocTable{kLocalDocShape, kLocalDocFields};
using Registry = json::ListCodec<json::RecordCodec<kLocalDocTable>>;

}  // namespace

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

ReadResult<std::vector<LocalDoc>> registry_from_json(std::string_view text) {
  VX_TRY_ASSIGN(tree, json::read_strict(text, Registry::rule));
  return Registry::read(tree, "registry");
}

std::string registry_to_pretty_json(const std::vector<LocalDoc>& entries) {
  const Ordered list = Registry::write<Ordered>(entries);
  // Texts read from JSON are valid UTF-8; an entry built from a path that is not gets U+FFFD for
  // a bad byte rather than a failed save.
  return list.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace vantrope::desktop
