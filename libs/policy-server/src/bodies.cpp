#include "vantrope/policy-server/bodies.hpp"

#include <iterator>
#include <limits>
#include <utility>

#include "vantrope/support/json_cursor.hpp"

namespace vantrope::policy {
namespace {

using json::Cursor;
using json::FieldSpec;
using json::Node;
using json::Presence;

constexpr std::string_view kMessage415 = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kPrefixBuffer = "Failed to buffer the request body: ";
constexpr std::string_view kLengthLimit = "length limit exceeded";
constexpr std::string_view kPrefixSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kPrefixShape =
    "Failed to deserialize the JSON body into the target type: ";

// Deep enough for any body record with skipped members beside it, shallow enough that a
// hostile body costs nothing.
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

// ---- Schemas ----

enum class Kind { Text, OptText, Bool, I64, U32, U64, ListU32, Policy };

struct BodySchema {
  json::RecordShape shape;
  std::span<const Kind> kinds;
};

constexpr Kind kPolicyKinds[] = {Kind::Bool, Kind::Bool, Kind::Text, Kind::I64,
                                 Kind::Bool, Kind::Bool, Kind::Bool};

const BodySchema& policy_schema() {
  static const BodySchema schema{policy_shape(), kPolicyKinds};
  return schema;
}

constexpr FieldSpec kRegisterDeviceFields[] = {{"device_name"}};
constexpr Kind kRegisterDeviceKinds[] = {Kind::Text};

constexpr FieldSpec kRegisterDocFields[] = {
    {"document_id"},  {"label"},  {"sealed_document_digest"},
    {"k_policy_b64"}, {"groups"}, {"policy"}};
constexpr Kind kRegisterDocKinds[] = {Kind::Text, Kind::Text,    Kind::Text,
                                      Kind::Text, Kind::ListU32, Kind::Policy};

constexpr FieldSpec kLeaseFields[] = {{"purpose"}, {"connector_id", Presence::Optional}};
constexpr Kind kLeaseKinds[] = {Kind::Text, Kind::OptText};

constexpr FieldSpec kOpenSessionFields[] = {{"lease_id"}, {"purpose"}};
constexpr Kind kOpenSessionKinds[] = {Kind::Text, Kind::Text};

constexpr FieldSpec kCheckpointFields[] = {{"lease_id"}, {"group"}, {"checkpoint"}};
constexpr Kind kCheckpointKinds[] = {Kind::Text, Kind::U32, Kind::Text};

constexpr FieldSpec kCompleteFields[] = {
    {"lease_id"},         {"connector_id"},      {"model_identity"}, {"atom_groups_delivered"},
    {"input_commitment"}, {"output_commitment"}, {"fingerprint"}};
constexpr Kind kCompleteKinds[] = {Kind::Text, Kind::Text, Kind::Text, Kind::ListU32,
                                   Kind::Text, Kind::Text, Kind::Text};

constexpr FieldSpec kDestroyFields[] = {{"confirmation"}};
constexpr FieldSpec kTamperFields[] = {{"detail"}};
constexpr Kind kOneTextKind[] = {Kind::Text};

constexpr FieldSpec kSearchFields[] = {{"query_fp", Presence::Default},
                                       {"query", Presence::Default},
                                       {"hits", Presence::Default},
                                       {"pages", Presence::Default}};
constexpr Kind kSearchKinds[] = {Kind::Text, Kind::Text, Kind::U64, Kind::ListU32};

// ---- Reading the text in one pass ----

// The numbers of each list of u32 in the body, in the order the lists closed; a list's node
// holds its index here.
using Lists = std::vector<std::vector<std::uint32_t>>;

struct BodyTree {
  Node root;
  Lists lists;
};

std::vector<std::uint32_t> take_list(const Node& node, Lists& lists) {
  return std::move(lists.at(node.unsigned_value));
}

Rejection syntax_rejection(std::string_view description) {
  return Rejection{400, std::string(kPrefixSyntax) + std::string(description)};
}

Rejection shape_rejection(std::string_view description) {
  return Rejection{422, std::string(kPrefixShape) + std::string(description)};
}

// Checks the body against its schema as the parser reports each token, so that the first
// fault in the text decides the answer, and keeps the values of the known fields as a tree
// for the record readers. Members that name no field are skipped without being kept.
class BodyReader : public json::NodeScalars<BodyReader> {
 public:
  BodyReader(const BodySchema& root, const Cursor* cursor) : NodeScalars(cursor), root_(root) {}

  bool binary(nl::binary_t&) { return syntax("binary value"); }
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    const auto fields = f.schema->shape.fields;
    f.pending = kSkip;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (k != fields[i].name) continue;
      if (f.seen[i])
        return shape("duplicate field `" + k + "` in " + std::string(f.schema->shape.name));
      f.seen[i] = true;
      f.pending = static_cast<int>(i);
      f.pending_key = std::move(k);
      break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!fault_) fault_ = syntax_rejection(json::parse_error_text(ex));
    return false;
  }

  std::optional<Rejection>& fault() { return fault_; }
  std::optional<Node>& root() { return root_node_; }
  Lists& lists() { return lists_; }

 private:
  static constexpr int kSkip = -1;

  struct Frame {
    bool is_list = false;                // a list of u32 rather than a record
    const BodySchema* schema = nullptr;  // records
    std::string_view what;               // lists: the field name
    std::size_t next = 0;                // record arrays: the next field
    std::vector<bool> seen;              // record objects: fields given so far
    int pending = kSkip;                 // record objects: the field of the coming value
    std::string pending_key;
    std::vector<std::uint32_t> values;  // lists
    Node node;
  };

  // What the next value is read as.
  struct Slot {
    enum Type { Root, Skip, Field, ListItem, TooMany } type = Skip;
    Kind kind = Kind::Text;
    std::string_view name;
  };
  static Slot slot_of(Slot::Type type) {
    Slot s;
    s.type = type;
    return s;
  }

  friend class json::NodeScalars<BodyReader>;

  std::string where() const {
    return " at line " + std::to_string(cursor_->line) + " column " +
           std::to_string(cursor_->column);
  }

  bool syntax(std::string description) {
    fault_ = syntax_rejection(description + where());
    return false;
  }
  bool shape(std::string description) {
    fault_ = shape_rejection(description + where());
    return false;
  }
  bool shape(const json::ReadError& e) {
    fault_ = shape_rejection(e.describe());
    return false;
  }

  Slot next_slot() {
    if (skip_depth_ > 0) return slot_of(Slot::Skip);
    if (frames_.empty()) return slot_of(Slot::Root);
    Frame& f = frames_.back();
    if (f.is_list) return {Slot::ListItem, Kind::U32, f.what};
    const auto fields = f.schema->shape.fields;
    std::size_t i;
    if (f.node.type == Node::Type::Object) {
      if (f.pending == kSkip) return slot_of(Slot::Skip);
      i = static_cast<std::size_t>(f.pending);
    } else {
      if (f.next >= fields.size()) return slot_of(Slot::TooMany);
      i = f.next++;
    }
    return {Slot::Field, f.schema->kinds[i], fields[i].name};
  }

  // Files a finished value of a known field, or the finished root.
  void attach(Node n) {
    if (frames_.empty()) {
      root_node_ = std::move(n);
      return;
    }
    Frame& f = frames_.back();
    if (f.node.type == Node::Type::Object) {
      const std::size_t line = n.line, column = n.column;
      f.node.members.push_back(json::Member{std::move(f.pending_key), std::move(n), line, column});
      f.pending = kSkip;
    } else {
      f.node.items.push_back(std::move(n));
    }
  }

  bool too_many() {
    const Frame& f = frames_.back();
    return syntax("trailing characters: more values than " + std::string(f.schema->shape.name) +
                  " with " + std::to_string(f.schema->shape.fields.size()) + " elements");
  }

  bool scalar(Node n) {
    const Slot slot = next_slot();
    switch (slot.type) {
      case Slot::Skip:
        return true;
      case Slot::TooMany:
        return too_many();
      case Slot::Root:
        return shape("invalid type: expected " + std::string(root_.shape.name));
      case Slot::ListItem: {
        auto n32 = json::as_u32(n, slot.name);
        if (!n32) return shape(n32.error());
        frames_.back().values.push_back(n32.value());
        return true;
      }
      case Slot::Field:
        break;
    }
    json::ReadResult<bool> check = true;
    switch (slot.kind) {
      case Kind::Text:
        check = checked(json::as_text(n, slot.name));
        break;
      case Kind::OptText:
        if (!n.is_null()) check = checked(json::as_text(n, slot.name));
        break;
      case Kind::Bool:
        check = checked(json::as_bool(n, slot.name));
        break;
      case Kind::I64:
        check = checked(json::as_i64(n, slot.name));
        break;
      case Kind::U32:
        check = checked(json::as_u32(n, slot.name));
        break;
      case Kind::U64:
        check = checked(json::as_u64(n, slot.name));
        break;
      case Kind::ListU32:
        return shape("invalid type for `" + std::string(slot.name) + "`: expected an array");
      case Kind::Policy:
        return shape("invalid type for `" + std::string(slot.name) + "`: expected " +
                     std::string(policy_schema().shape.name));
    }
    if (!check) return shape(check.error());
    attach(std::move(n));
    return true;
  }

  template <class T>
  static json::ReadResult<bool> checked(const json::ReadResult<T>& r) {
    if (!r) return err(r.error());
    return true;
  }

  bool open(Node::Type type) {
    if (frames_.size() + skip_depth_ >= kMaxBodyDepth) return syntax("recursion limit exceeded");
    const Slot slot = next_slot();
    Frame f;
    f.node = make(type);
    switch (slot.type) {
      case Slot::Skip:
        ++skip_depth_;
        return true;
      case Slot::TooMany:
        return too_many();
      case Slot::Root:
        f.schema = &root_;
        break;
      case Slot::ListItem:
        return shape("invalid type for `" + std::string(slot.name) + "`: expected u32");
      case Slot::Field:
        if (slot.kind == Kind::Policy) {
          f.schema = &policy_schema();
        } else if (slot.kind == Kind::ListU32 && type == Node::Type::Array) {
          f.is_list = true;
          f.what = slot.name;
        } else {
          return shape("invalid type for `" + std::string(slot.name) + "`: expected " +
                       expected(slot.kind));
        }
        break;
    }
    if (f.schema != nullptr) f.seen.assign(f.schema->shape.fields.size(), false);
    frames_.push_back(std::move(f));
    return true;
  }

  static std::string expected(Kind kind) {
    switch (kind) {
      case Kind::Text:
        return "a string";
      case Kind::OptText:
        return "a string or null";
      case Kind::Bool:
        return "a boolean";
      case Kind::I64:
        return "i64";
      case Kind::U32:
        return "u32";
      case Kind::U64:
        return "u64";
      case Kind::ListU32:
        return "an array";
      case Kind::Policy:
        return std::string(policy_schema().shape.name);
    }
    return "a value";
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (!f.is_list) {
      const auto& shape_ = f.schema->shape;
      const std::string name(shape_.name);
      if (f.node.type == Node::Type::Object) {
        for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
          if (!f.seen[i] && shape_.fields[i].presence == Presence::Required)
            return shape("missing field `" + std::string(shape_.fields[i].name) + "` in " + name);
        }
      } else {
        for (std::size_t i = f.next; i < shape_.fields.size(); ++i) {
          if (shape_.fields[i].presence != Presence::Default)
            return shape("invalid length " + std::to_string(f.next) + ", expected " + name +
                         " with " + std::to_string(shape_.fields.size()) + " elements");
        }
      }
    }
    if (f.is_list) {
      // A list keeps its numbers aside, four bytes each, rather than as tree nodes.
      f.node.unsigned_value = lists_.size();
      lists_.push_back(std::move(f.values));
    }
    attach(std::move(f.node));
    return true;
  }

  const BodySchema& root_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  std::optional<Node> root_node_;
  Lists lists_;
  std::optional<Rejection> fault_;
};

// Runs the one-pass reader; the accepted body's known fields come back as a tree.
BodyResult<BodyTree> read_tree(const BodySchema& schema, std::string_view body) {
  if (body.size() > kBodyLimit) return err(body_too_large());
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF")
    return err(syntax_rejection("expected value at line 1 column 1"));
  Cursor cursor;
  BodyReader reader(schema, &cursor);
  bool ok = false;
  try {
    // Not strict: once the record's closing brace or bracket is read, the rest is not examined.
    ok = json::sax_parse_counted(body, cursor, reader, /*strict=*/false);
  } catch (const std::exception& e) {
    return err(syntax_rejection(e.what()));
  }
  if (reader.fault()) return err(std::move(*reader.fault()));
  if (!ok || !reader.root()) return err(syntax_rejection("expected value"));
  return BodyTree{std::move(*reader.root()), std::move(reader.lists())};
}

// ---- The body records from the checked tree ----

template <class T>
struct Body;

template <>
struct Body<RegisterDeviceReq> {
  static const BodySchema& schema() {
    static const BodySchema s{{"struct RegisterDeviceReq", kRegisterDeviceFields},
                              kRegisterDeviceKinds};
    return s;
  }
  static json::ReadResult<RegisterDeviceReq> read(const json::RecordFields& f,
                                                  [[maybe_unused]] Lists& lists) {
    VX_TRY_ASSIGN(name, json::as_text(*f[0], "device_name"));
    return RegisterDeviceReq{std::move(name)};
  }
};

template <>
struct Body<RegisterDocReq> {
  static const BodySchema& schema() {
    static const BodySchema s{{"struct RegisterDocReq", kRegisterDocFields}, kRegisterDocKinds};
    return s;
  }
  static json::ReadResult<RegisterDocReq> read(const json::RecordFields& f,
                                               [[maybe_unused]] Lists& lists) {
    RegisterDocReq r;
    std::string* texts[] = {&r.document_id, &r.label, &r.sealed_document_digest, &r.k_policy_b64};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      VX_TRY_ASSIGN(text, json::as_text(*f[i], kRegisterDocFields[i].name));
      *texts[i] = std::move(text);
    }
    VX_TRY_ASSIGN(policy, read_policy(*f[5]));
    r.groups = take_list(*f[4], lists);
    r.policy = std::move(policy);
    return r;
  }
};

template <>
struct Body<LeaseReq> {
  static const BodySchema& schema() {
    static const BodySchema s{{"struct LeaseReq", kLeaseFields}, kLeaseKinds};
    return s;
  }
  static json::ReadResult<LeaseReq> read(const json::RecordFields& f,
                                         [[maybe_unused]] Lists& lists) {
    VX_TRY_ASSIGN(purpose, json::as_text(*f[0], "purpose"));
    VX_TRY_ASSIGN(connector, as_optional_text(f[1], "connector_id"));
    return LeaseReq{std::move(purpose), std::move(connector)};
  }
};

template <>
struct Body<OpenSessionReq> {
  static const BodySchema& schema() {
    static const BodySchema s{{"struct OpenSessionReq", kOpenSessionFields}, kOpenSessionKinds};
    return s;
  }
  static json::ReadResult<OpenSessionReq> read(const json::RecordFields& f,
                                               [[maybe_unused]] Lists& lists) {
    VX_TRY_ASSIGN(lease, json::as_text(*f[0], "lease_id"));
    VX_TRY_ASSIGN(purpose, json::as_text(*f[1], "purpose"));
    return OpenSessionReq{std::move(lease), std::move(purpose)};
  }
};

template <>
struct Body<CheckpointReq> {
  static const BodySchema& schema() {
    static const BodySchema s{{"struct CheckpointReq", kCheckpointFields}, kCheckpointKinds};
    return s;
  }
  static json::ReadResult<CheckpointReq> read(const json::RecordFields& f,
                                              [[maybe_unused]] Lists& lists) {
    VX_TRY_ASSIGN(lease, json::as_text(*f[0], "lease_id"));
    VX_TRY_ASSIGN(group, json::as_u32(*f[1], "group"));
    VX_TRY_ASSIGN(checkpoint, json::as_text(*f[2], "checkpoint"));
    return CheckpointReq{std::move(lease), group, std::move(checkpoint)};
  }
};

template <>
struct Body<CompleteReq> {
  static const BodySchema& schema() {
    static const BodySchema s{{"struct CompleteReq", kCompleteFields}, kCompleteKinds};
    return s;
  }
  static json::ReadResult<CompleteReq> read(const json::RecordFields& f,
                                            [[maybe_unused]] Lists& lists) {
    CompleteReq r;
    std::string* texts[] = {&r.lease_id,         &r.connector_id,      &r.model_identity, nullptr,
                            &r.input_commitment, &r.output_commitment, &r.fingerprint};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      if (texts[i] == nullptr) continue;
      VX_TRY_ASSIGN(text, json::as_text(*f[i], kCompleteFields[i].name));
      *texts[i] = std::move(text);
    }
    r.atom_groups_delivered = take_list(*f[3], lists);
    return r;
  }
};

template <>
struct Body<DestroyReq> {
  static const BodySchema& schema() {
    static const BodySchema s{{"struct DestroyReq", kDestroyFields}, kOneTextKind};
    return s;
  }
  static json::ReadResult<DestroyReq> read(const json::RecordFields& f,
                                           [[maybe_unused]] Lists& lists) {
    VX_TRY_ASSIGN(confirmation, json::as_text(*f[0], "confirmation"));
    return DestroyReq{std::move(confirmation)};
  }
};

template <>
struct Body<TamperReq> {
  static const BodySchema& schema() {
    static const BodySchema s{{"struct TamperReq", kTamperFields}, kOneTextKind};
    return s;
  }
  static json::ReadResult<TamperReq> read(const json::RecordFields& f,
                                          [[maybe_unused]] Lists& lists) {
    VX_TRY_ASSIGN(detail, json::as_text(*f[0], "detail"));
    return TamperReq{std::move(detail)};
  }
};

template <>
struct Body<SearchAuditReq> {
  static const BodySchema& schema() {
    static const BodySchema s{{"struct SearchAuditReq", kSearchFields}, kSearchKinds};
    return s;
  }
  static json::ReadResult<SearchAuditReq> read(const json::RecordFields& f,
                                               [[maybe_unused]] Lists& lists) {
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
    if (f[3] != nullptr) r.pages = take_list(*f[3], lists);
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

template <class T>
BodyResult<T> parse_body(std::string_view body) {
  const BodySchema& schema = Body<T>::schema();
  VX_TRY_ASSIGN(tree, read_tree(schema, body));
  // The tree has passed every check already; a failure here would be a fault of this reader.
  auto fields = json::read_record(tree.root, schema.shape);
  if (!fields) return err(shape_rejection(fields.error().describe()));
  auto record = Body<T>::read(fields.value(), tree.lists);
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
