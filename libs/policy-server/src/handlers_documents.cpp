// Document registration, the document list and the document detail.
#include "handlers.hpp"
#include "vantrope/policy-server/access.hpp"
#include "vantrope/policy-server/auth.hpp"

namespace vantrope::policy {
namespace {

// The documents that one hold of the saved store looks at for a list.
constexpr std::size_t kListSlice = 256;

}  // namespace

Response handle_register_document(AppState& state, const Request& request,
                                  const RegisterDocReq& body) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  {
    StoreLock lock(state);
    // An id stays taken whatever state its document is in. Destroying a key keeps the record and
    // drops only the share, so the same id cannot be registered again with a new share.
    if (lock->documents.contains(body.document_id)) return api_error(409, msg::kAlreadyRegistered);
    DocRec doc;
    doc.document_id = body.document_id;
    doc.label = body.label;
    doc.sealed_document_digest = body.sealed_document_digest;
    doc.state = std::string(doc_state::kLocked);
    doc.policy = body.policy;
    // The policy comes from the body except for these two fields, which are overwritten whatever
    // the client sent.
    doc.policy.ai_allowed = false;
    doc.policy.post_ai_state = std::string(doc_state::kLocked);
    // Counting starts at 1, and lock, revoke and key destruction each add one: a document locked
    // and then revoked stands at 3. A lease copies the value current when it is issued.
    doc.policy_version = 1;
    doc.k_policy_b64 = body.k_policy_b64;
    doc.groups = body.groups;
    doc.owner_device = *caller;
    doc.registered_at = UtcTime::now();
    // Asked while the record is still outside the store, so a refusal returns before the document
    // is added or an audit line is written.
    if (state.access) {
      if (auto refused = state.access->register_document(*lock, request, *caller, doc))
        return std::move(*refused);
    }
    lock->documents.emplace(doc.document_id, std::move(doc));
    // The id is taken from the body because doc was moved into the store on the line before.
    if (!lock.save({audit_record(audit_event::kDocumentRegistered, body.document_id, *caller,
                                 kDetailDocumentRegistered)}))
      return save_failed();
  }
  return state_answer(doc_state::kLocked);
}

Response handle_list_documents(AppState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  Json documents = Json::array();
  // Slice by slice, each in a hold of its own, so that a long list never keeps the writer or
  // another reader waiting for long; each document is shown as one hold saw it.
  std::optional<std::string> after;
  // With 600 documents and 256 to a hold, this takes at least three rounds. The store is released
  // at the end of each round, so a document registered or changed between rounds may or may not
  // show. Only an empty `more` ends the loop, not a slice without keys.
  do {
    SavedStore store(state);
    DocumentSlice slice = list_documents(state, *store, *caller, after, kListSlice);
    for (const std::string& key : slice.keys) {
      // The keys were listed under this same hold, so at() finds each of them; keys kept from an
      // earlier hold would not carry that guarantee.
      const DocRec& doc = store->documents.at(key);
      Json summary = Json::object();
      summary["document_id"] = doc.document_id;
      // Only the presence of the share is told, not its bytes; it turns false once the key is
      // destroyed.
      summary["key_share_present"] = doc.k_policy_b64.has_value();
      summary["label"] = doc.label;
      summary["registered_at"] = time_text(doc.registered_at);
      summary["state"] = doc.state;
      documents.push_back(std::move(summary));
    }
    after = std::move(slice.more);
  } while (after);
  Json answer = Json::object();
  answer["documents"] = std::move(documents);
  return json_answer(answer);
}

Response handle_get_document(AppState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  Json answer = Json::object();
  {
    SavedStore store(state);
    const auto it = store->documents.find(request.id);
    if (it == store->documents.end()) return api_error(404, msg::kNoDocument);
    // A reference into the store, valid only during this hold, so every field is copied into the
    // answer before the block ends.
    const DocRec& doc = it->second;
    if (auto refused = document_access(state, *store, *caller, doc)) return std::move(*refused);
    answer["document_id"] = doc.document_id;
    answer["groups"] = doc.groups;
    answer["key_share_present"] = doc.k_policy_b64.has_value();
    answer["label"] = doc.label;
    answer["policy"] = policy_to_value(doc.policy);
    answer["policy_version"] = doc.policy_version;
    answer["registered_at"] = time_text(doc.registered_at);
    answer["sealed_document_digest"] = doc.sealed_document_digest;
    answer["state"] = doc.state;
    // Runs last and under the same hold, so it receives the answer with the common fields already
    // set.
    if (state.access) state.access->describe_document(*store, *caller, doc, answer);
  }
  return json_answer(answer);
}

}  // namespace vantrope::policy
