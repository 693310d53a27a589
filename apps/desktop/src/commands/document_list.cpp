/*
 * Builds the document list by taking the local registry entries, sorting them and asking the
 * policy server about each in turn. The local entry supplies the descriptive fields, and the
 * server's answer supplies only state, key share, policy and access. A failed request therefore
 * degrades one row and never ends the loop.
 */
#include "commands/document_list.hpp"

#include <algorithm>

#include "commands/document_state_commands.hpp"
#include "policy_client/policy_requests.hpp"
#include "registry/local_registry.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::desktop {

namespace {

using nlohmann::json;

// The pointer reaches into `answer` and is valid only while that lives. A member that is present
// but null gives a non-null pointer, so callers still check the type.
const json* member(const json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  const auto it = answer.find(key);
  return it == answer.end() ? nullptr : &*it;
}

}  // namespace

json listed_document(const LocalDoc& entry, const Result<json>& server) {
  // A default-constructed json is null, not an object, so member() returns nullptr for each key.
  static const json kNone;  // a failed request: every member counts as missing
  const json& answer = server.ok() ? *server : kNone;
  const json* state = member(answer, "state");
  const json* share = member(answer, "key_share_present");
  const json* policy = member(answer, "policy");
  const json* access = member(answer, "current_access");

  json doc = json::object();
  doc["document_id"] = entry.document_id;
  doc["label"] = entry.label;
  doc["file_name"] = entry.file_name;
  doc["sealed_path"] = entry.sealed_path;
  doc["vault_path"] = entry.vault_path;
  doc["package_path"] = entry.package_path;
  doc["created_at"] = format_rfc3339(entry.created_at);
  doc["atom_count"] = entry.atom_count;
  doc["groups"] = entry.groups;
  doc["state"] =
      state && state->is_string() ? state->get<std::string>() : std::string(kUnknownState);
  // The type test must come before get<bool>(), which throws on other types; the text "true" or
  // the number 1 thus gives false.
  doc["key_share_present"] = share && share->is_boolean() && share->get<bool>();
  doc["policy"] = policy ? *policy : json();
  doc["current_access"] = access ? *access : json();
  return doc;
}

Result<json> list_documents(const BrokerSlot& slot, const CommandArguments& /*args*/) {
  VX_TRY_ASSIGN(state, slot.get());
  std::vector<LocalDoc> entries = load_registry(state->data_dir);
  // Stable, so entries with equal times keep their registry order: times 10, 30, 30 are listed as
  // 30, 30, 10, with the two 30s in the order they were stored.
  std::stable_sort(entries.begin(), entries.end(), [](const LocalDoc& a, const LocalDoc& b) {
    return a.created_at > b.created_at;
  });
  json documents = json::array();
  // One request at a time, in the listed order.
  for (const LocalDoc& entry : entries)
    documents.push_back(
        listed_document(entry, policy_get(*state, document_route(entry.document_id))));
  return json{{"documents", std::move(documents)}};
}

}  // namespace vantrope::desktop
