#include "bodies.hpp"

#include <iterator>
#include <utility>

#include "vantrope/support/json_reader.hpp"

namespace vantrope::policy {
namespace {

using json::FieldSpec;
using json::Presence;

constexpr std::string_view kMessage415 = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kPrefixBuffer = "Failed to buffer the request body: ";
constexpr std::string_view kLengthLimit = "length limit exceeded";
constexpr std::string_view kPrefixSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kPrefixShape =
    "Failed to deserialize the JSON body into the target type: ";

// Deep enough for any body record with skipped members beside it, shallow enough that a
// hostile body costs nothing: a deliberate guard, answered 400.
constexpr std::size_t kMaxBodyDepth = 128;

// ---- Content type ----

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ) OWS
bool parse_media_type(std::string_view v, std::string_view& type, std::string_view& subtype) {
  std::size_t i = 0;
  const auto token = [&]() {
    const std::size_t start = i;
    while (i < v.size() && is_tchar(v[i])) ++i;
    return v.substr(start, i - start);
  };
  const auto skip_ows = [&]() {
    while (i < v.size() && is_ows(v[i])) ++i;
  };
  skip_ows();
  type = token();
  if (type.empty() || i >= v.size() || v[i] != '/') return false;
  ++i;
  subtype = token();
  if (subtype.empty()) return false;
  for (;;) {
    skip_ows();
    if (i == v.size()) return true;
    if (v[i] != ';') return false;
    ++i;
    skip_ows();
    if (i == v.size() || v[i] == ';') continue;
    if (token().empty() || i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\') ++i;
        ++i;
      }
      if (i >= v.size()) return false;
      ++i;
    } else if (token().empty()) {
      return false;
    }
  }
}

// ---- Body rules ----

namespace rules = json::rules;
using json::RecordShape;
constexpr auto kRequired = Presence::Required;
constexpr json::Rule kU32List = rules::list(rules::u32);

constexpr FieldSpec kRegisterDeviceFields[] = {{"device_name", kRequired, rules::text}};

constexpr FieldSpec kRegisterDocFields[] = {
    {"document_id", kRequired, rules::text},
    {"label", kRequired, rules::text},
    {"sealed_document_digest", kRequired, rules::text},
    {"k_policy_b64", kRequired, rules::text},
    {"groups", kRequired, kU32List},
    {"policy", kRequired, rules::record(kPolicyShape)},
};

constexpr FieldSpec kLeaseFields[] = {{"purpose", kRequired, rules::text},
                                      {"connector_id", Presence::Optional, rules::text}};

constexpr FieldSpec kOpenSessionFields[] = {{"lease_id", kRequired, rules::text},
                                            {"purpose", kRequired, rules::text}};

constexpr FieldSpec kCheckpointFields[] = {{"lease_id", kRequired, rules::text},
                                           {"group", kRequired, rules::u32},
                                           {"checkpoint", kRequired, rules::text}};

constexpr FieldSpec kCompleteFields[] = {
    {"lease_id", kRequired, rules::text},         {"connector_id", kRequired, rules::text},
    {"model_identity", kRequired, rules::text},   {"atom_groups_delivered", kRequired, kU32List},
    {"input_commitment", kRequired, rules::text}, {"output_commitment", kRequired, rules::text},
    {"fingerprint", kRequired, rules::text},
};

constexpr FieldSpec kDestroyFields[] = {{"confirmation", kRequired, rules::text}};
constexpr FieldSpec kTamperFields[] = {{"detail", kRequired, rules::text}};

constexpr FieldSpec kSearchFields[] = {{"query_fp", Presence::Default, rules::text},
                                       {"query", Presence::Default, rules::text},
                                       {"hits", Presence::Default, rules::u64},
                                       {"pages", Presence::Default, kU32List}};

// ---- Reading the text in one pass ----

Rejection syntax_rejection(std::string_view description) {
  return Rejection{400, std::string(kPrefixSyntax) + std::string(description)};
}

// Text that is not JSON is answered 400, JSON of the wrong shape 422.
Rejection rejection(const json::ReadError& e) {
  switch (e.fault) {
    case json::Fault::Malformed:
    case json::Fault::UnexpectedEnd:
    case json::Fault::Trailing:
    case json::Fault::TooDeep:
      return syntax_rejection(e.describe());
    default:
      return shape_rejection(e.describe());
  }
}

// ---- The body records from the checked tree ----

template <class T>
struct Body;

template <>
struct Body<RegisterDeviceReq> {
  static constexpr RecordShape shape{"struct RegisterDeviceReq", kRegisterDeviceFields};
  static json::ReadResult<RegisterDeviceReq> read(const json::RecordFields& f) {
    VX_TRY_ASSIGN(name, json::as_text(*f[0], "device_name"));
    return RegisterDeviceReq{std::move(name)};
  }
};

template <>
struct Body<RegisterDocReq> {
  static constexpr RecordShape shape{"struct RegisterDocReq", kRegisterDocFields};
  static json::ReadResult<RegisterDocReq> read(const json::RecordFields& f) {
    RegisterDocReq r;
    std::string* texts[] = {&r.document_id, &r.label, &r.sealed_document_digest, &r.k_policy_b64};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      VX_TRY_ASSIGN(text, json::as_text(*f[i], kRegisterDocFields[i].name));
      *texts[i] = std::move(text);
    }
    VX_TRY_ASSIGN(policy, read_policy(*f[5]));
    VX_TRY_ASSIGN(groups, json::as_u32_list(*f[4], "groups"));
    r.groups = std::move(groups);
    r.policy = std::move(policy);
    return r;
  }
};

template <>
struct Body<LeaseReq> {
  static constexpr RecordShape shape{"struct LeaseReq", kLeaseFields};
  static json::ReadResult<LeaseReq> read(const json::RecordFields& f) {
    VX_TRY_ASSIGN(purpose, json::as_text(*f[0], "purpose"));
    VX_TRY_ASSIGN(connector, as_optional_text(f[1], "connector_id"));
    return LeaseReq{std::move(purpose), std::move(connector)};
  }
};

template <>
struct Body<OpenSessionReq> {
  static constexpr RecordShape shape{"struct OpenSessionReq", kOpenSessionFields};
  static json::ReadResult<OpenSessionReq> read(const json::RecordFields& f) {
    VX_TRY_ASSIGN(lease, json::as_text(*f[0], "lease_id"));
    VX_TRY_ASSIGN(purpose, json::as_text(*f[1], "purpose"));
    return OpenSessionReq{std::move(lease), std::move(purpose)};
  }
};

template <>
struct Body<CheckpointReq> {
  static constexpr RecordShape shape{"struct CheckpointReq", kCheckpointFields};
  static json::ReadResult<CheckpointReq> read(const json::RecordFields& f) {
    VX_TRY_ASSIGN(lease, json::as_text(*f[0], "lease_id"));
    VX_TRY_ASSIGN(group, json::as_u32(*f[1], "group"));
    VX_TRY_ASSIGN(checkpoint, json::as_text(*f[2], "checkpoint"));
    return CheckpointReq{std::move(lease), group, std::move(checkpoint)};
  }
};

template <>
struct Body<CompleteReq> {
  static constexpr RecordShape shape{"struct CompleteReq", kCompleteFields};
  static json::ReadResult<CompleteReq> read(const json::RecordFields& f) {
    CompleteReq r;
    std::string* texts[] = {&r.lease_id,         &r.connector_id,      &r.model_identity, nullptr,
                            &r.input_commitment, &r.output_commitment, &r.fingerprint};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      if (texts[i] == nullptr) continue;
      VX_TRY_ASSIGN(text, json::as_text(*f[i], kCompleteFields[i].name));
      *texts[i] = std::move(text);
    }
    VX_TRY_ASSIGN(groups, json::as_u32_list(*f[3], "atom_groups_delivered"));
    r.atom_groups_delivered = std::move(groups);
    return r;
  }
};

template <>
struct Body<DestroyReq> {
  static constexpr RecordShape shape{"struct DestroyReq", kDestroyFields};
  static json::ReadResult<DestroyReq> read(const json::RecordFields& f) {
    VX_TRY_ASSIGN(confirmation, json::as_text(*f[0], "confirmation"));
    return DestroyReq{std::move(confirmation)};
  }
};

template <>
struct Body<TamperReq> {
  static constexpr RecordShape shape{"struct TamperReq", kTamperFields};
  static json::ReadResult<TamperReq> read(const json::RecordFields& f) {
    VX_TRY_ASSIGN(detail, json::as_text(*f[0], "detail"));
    return TamperReq{std::move(detail)};
  }
};

template <>
struct Body<SearchAuditReq> {
  static constexpr RecordShape shape{"struct SearchAuditReq", kSearchFields};
  static json::ReadResult<SearchAuditReq> read(const json::RecordFields& f) {
    SearchAuditReq r;
    if (f[0] != nullptr) {
      VX_TRY_ASSIGN(fp, json::as_text(*f[0], "query_fp"));
      r.query_fp = std::move(fp);
    }
    if (f[1] != nullptr) {
      VX_TRY_ASSIGN(query, json::as_text(*f[1], "query"));
      r.query = std::move(query);
    }
    if (f[2] != nullptr) {
      VX_TRY_ASSIGN(hits, json::as_u64(*f[2], "hits"));
      r.hits = hits;
    }
    if (f[3] != nullptr) {
      VX_TRY_ASSIGN(pages, json::as_u32_list(*f[3], "pages"));
      r.pages = std::move(pages);
    }
    return r;
  }
};

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  std::string_view type, subtype;
  if (!parse_media_type(value, type, subtype)) return false;
  return iequals(type, "application") && (iequals(subtype, "json") || iends_with(subtype, "+json"));
}

std::optional<Rejection> check_json_content_type(std::optional<std::string_view> content_type) {
  if (content_type && is_json_content_type(*content_type)) return std::nullopt;
  return Rejection{415, std::string(kMessage415)};
}

Rejection body_too_large() {
  return Rejection{413, std::string(kPrefixBuffer) + std::string(kLengthLimit)};
}

Rejection body_not_received(std::string_view cause) {
  return Rejection{400, std::string(kPrefixBuffer) + std::string(cause)};
}

Rejection shape_rejection(std::string_view description) {
  return Rejection{422, std::string(kPrefixShape) + std::string(description)};
}

BodyResult<json::Node> read_body_tree(const RecordShape& shape, std::string_view body) {
  if (body.size() > kBodyLimit) return err(body_too_large());
  const json::Rule rule = rules::record(shape);
  // Once the record's closing brace or bracket is read, the rest is not examined.
  json::ParseOptions options;
  options.max_depth = kMaxBodyDepth;
  options.stop_after_value = true;
  auto tree = json::read_strict(body, rule, options);
  if (!tree) return err(rejection(tree.error()));
  return std::move(tree).value();
}

template <class T>
BodyResult<T> parse_body(std::string_view body) {
  VX_TRY_ASSIGN(tree, read_body_tree(Body<T>::shape, body));
  // The tree has passed every check already; a failure here would be a fault of this reader.
  auto fields = json::read_record(tree, Body<T>::shape);
  if (!fields) return err(shape_rejection(fields.error().describe()));
  auto record = Body<T>::read(fields.value());
  if (!record) return err(shape_rejection(record.error().describe()));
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
VX_POLICY_BODY(RegisterDeviceReq)
VX_POLICY_BODY(RegisterDocReq)
VX_POLICY_BODY(LeaseReq)
VX_POLICY_BODY(OpenSessionReq)
VX_POLICY_BODY(CheckpointReq)
VX_POLICY_BODY(CompleteReq)
VX_POLICY_BODY(DestroyReq)
VX_POLICY_BODY(TamperReq)
VX_POLICY_BODY(SearchAuditReq)
#undef VX_POLICY_BODY

}  // namespace vantrope::policy
