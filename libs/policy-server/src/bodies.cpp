#include "bodies.hpp"

#include <utility>

#include "bounded_fields.hpp"
#include "vantrope/support/json_fields.hpp"

namespace vantrope::policy {
namespace {

using json::field;
using json::Presence;

// A body's policy is read by the policy record's own reader.
struct PolicyCodec {
  using value_type = Policy;
  static constexpr json::Rule rule = json::rules::record(kPolicyShape);
  static constexpr Presence presence = Presence::Required;
  static json::ReadResult<Policy> read(const json::Node& node, std::string_view) {
    return read_policy(node);
  }
  template <class J>
  static J write(const Policy& policy) {
    if constexpr (std::is_same_v<J, OrderedJson>)
      return policy_to_json(policy);
    else
      return policy_to_value(policy);
  }
};

// One table per body record. Body<T> names the table of T.
template <class T>
struct Body;

#define VX_BODY_TABLE(T, ...)                                         \
  constexpr json::Field<T> k##T##Fields[] = {__VA_ARGS__};            \
  constexpr auto k##T##Specs = json::specs_of(k##T##Fields);          \
  constexpr json::RecordShape k##T##Shape{"struct " #T, k##T##Specs}; \
  template <>                                                         \
  struct Body<T> {                                                    \
    static constexpr json::Table<T> table{k##T##Shape, k##T##Fields}; \
  };

// Texts that are only compared with what the store holds (lease ids, purposes, the confirmation)
// have no bound of their own: nothing keeps them.
VX_BODY_TABLE(
    RegisterDeviceReq,
    field<&RegisterDeviceReq::device_name, BoundedText<bounds::kDeviceNameChars>>("device_name"))

VX_BODY_TABLE(
    RegisterDocReq,  //
    field<&RegisterDocReq::document_id, BoundedText<bounds::kDocumentIdChars>>("document_id"),
    field<&RegisterDocReq::label, BoundedText<bounds::kLabelChars>>("label"),
    field<&RegisterDocReq::sealed_document_digest, BoundedText<bounds::kDigestChars>>(
        "sealed_document_digest"),
    field<&RegisterDocReq::k_policy_b64, BoundedText<bounds::kKeyShareChars>>("k_policy_b64"),
    field<&RegisterDocReq::groups, GroupsCodec>("groups"),
    field<&RegisterDocReq::policy, PolicyCodec>("policy"))

VX_BODY_TABLE(LeaseReq,  //
              field<&LeaseReq::purpose>("purpose"),
              field<&LeaseReq::connector_id,
                    json::OptionalOf<BoundedText<bounds::kConnectorIdChars>>>("connector_id"))

VX_BODY_TABLE(OpenSessionReq,  //
              field<&OpenSessionReq::lease_id>("lease_id"),
              field<&OpenSessionReq::purpose>("purpose"))

VX_BODY_TABLE(
    CheckpointReq,  //
    field<&CheckpointReq::lease_id>("lease_id"), field<&CheckpointReq::group>("group"),
    field<&CheckpointReq::checkpoint, BoundedText<bounds::kCheckpointChars>>("checkpoint"))

VX_BODY_TABLE(
    CompleteReq,  //
    field<&CompleteReq::lease_id>("lease_id"),
    field<&CompleteReq::connector_id, BoundedText<bounds::kConnectorIdChars>>("connector_id"),
    field<&CompleteReq::model_identity, BoundedText<bounds::kModelIdentityChars>>("model_identity"),
    field<&CompleteReq::atom_groups_delivered, GroupsCodec>("atom_groups_delivered"),
    field<&CompleteReq::input_commitment, BoundedText<bounds::kCommitmentChars>>(
        "input_commitment"),
    field<&CompleteReq::output_commitment, BoundedText<bounds::kCommitmentChars>>(
        "output_commitment"),
    field<&CompleteReq::fingerprint, BoundedText<bounds::kCommitmentChars>>("fingerprint"))

VX_BODY_TABLE(DestroyReq, field<&DestroyReq::confirmation>("confirmation"))

VX_BODY_TABLE(TamperReq,
              field<&TamperReq::detail, BoundedText<bounds::kTamperDetailChars>>("detail"))

// Every field of an audit search may be left out.
VX_BODY_TABLE(SearchAuditReq,  //
              field<&SearchAuditReq::query_fp, BoundedText<bounds::kQueryFpChars>>(
                  "query_fp", Presence::Default),
              field<&SearchAuditReq::query>("query", Presence::Default),
              field<&SearchAuditReq::hits>("hits", Presence::Default),
              field<&SearchAuditReq::pages>("pages", Presence::Default))

#undef VX_BODY_TABLE

// Takes the elements of a search's pages, each checked as a u32 by the reader before it comes.
class PageSink final : public json::ElementSink {
 public:
  explicit PageSink(const json::Rule& pages) : pages_(&pages) {}
  bool takes(const json::Rule& container) const override { return &container == pages_; }
  void take(const json::Rule&, std::string, json::Node element) override {
    found.add(static_cast<std::uint32_t>(element.unsigned_value));
  }

  SearchPages found;

 private:
  const json::Rule* pages_;
};

constexpr std::size_t kPagesField = 3;
static_assert(kSearchAuditReqSpecs[kPagesField].name == "pages");

}  // namespace

template <class T>
BodyResult<T> parse_body(std::string_view body) {
  constexpr const json::Table<T>& table = Body<T>::table;
  VX_TRY_ASSIGN(tree, read_body_tree(table.shape, body));
  // The tree has passed every check of its shape; what fails here is a value past its bound.
  auto record = json::read_table(tree, table);
  if (!record) return err(shape_rejection(record.error().describe()));
  return std::move(record).value();
}

BodyResult<SearchAuditReq> parse_search_body(std::string_view body) {
  constexpr const json::Table<SearchAuditReq>& table = Body<SearchAuditReq>::table;
  // The reader hands over the elements of the very rule that the shape holds for the pages.
  PageSink sink(kSearchAuditReqSpecs[kPagesField].rule);
  VX_TRY_ASSIGN(tree, read_body_tree(table.shape, body, &sink));
  auto record = json::read_table(tree, table);
  if (!record) return err(shape_rejection(record.error().describe()));
  record->pages = sink.found.take();
  return std::move(record).value();
}

template <class T>
BodyResult<T> read_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (auto refused = check_json_content_type(content_type)) return err(std::move(*refused));
  return parse_body<T>(body);
}

#define VX_POLICY_BODY(T)                                                                 \
  template BodyResult<T> read_body<T>(std::optional<std::string_view>, std::string_view); \
  template BodyResult<T> parse_body<T>(std::string_view);
VX_POLICY_BODIES(VX_POLICY_BODY)
#undef VX_POLICY_BODY

}  // namespace vantrope::policy
