// One table per record: each field's name, presence, reading rule and member, from which the
// record's reading shape, its reader and its two written forms follow. Adding a field is one
// line of the table.
//
//   constexpr json::Field<Policy> kPolicyFields[] = {
//       json::field<&Policy::ai_allowed>("ai_allowed"),
//       json::field<&Policy::capture_guard>("capture_guard", json::Presence::Default),
//   };
//   constexpr auto kPolicySpecs = json::specs_of(kPolicyFields);
//   constexpr json::RecordShape kPolicyShape{"struct Policy", kPolicySpecs};
//   constexpr json::Table<Policy> kPolicyTable{kPolicyShape, kPolicyFields};
//
// A field's kind follows from its member's type through `Codec`; a member of another record
// type is read and written by that record's table (`RecordCodec`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vantrope/support/json_reader.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::json {

// How a member of type T is read from a checked node and written as a value. A codec gives
// `value_type`, `rule`, `presence` (the field's usual one), `read(node, what)` and
// `write<J>(value)`, J being nlohmann's ordered_json (declared order) or json (sorted keys).
template <class T>
struct Codec;

// A value read by one converter and written as it is.
template <class T, const Rule& R, ReadResult<T> (*Read)(const Node&, std::string_view)>
struct PlainCodec {
  using value_type = T;
  static constexpr Rule rule = R;
  static constexpr Presence presence = Presence::Required;
  static ReadResult<T> read(const Node& node, std::string_view what) { return Read(node, what); }
  template <class J>
  static J write(const T& value) {
    return J(value);
  }
};

inline constexpr Rule kU32ListRule = rules::list(rules::u32);

template <>
struct Codec<std::string> : PlainCodec<std::string, rules::text, as_text> {};
template <>
struct Codec<bool> : PlainCodec<bool, rules::boolean, as_bool> {};
template <>
struct Codec<std::uint32_t> : PlainCodec<std::uint32_t, rules::u32, as_u32> {};
template <>
struct Codec<std::uint64_t> : PlainCodec<std::uint64_t, rules::u64, as_u64> {};
template <>
struct Codec<std::int64_t> : PlainCodec<std::int64_t, rules::i64, as_i64> {};
template <>
struct Codec<std::vector<std::uint32_t>>
    : PlainCodec<std::vector<std::uint32_t>, kU32ListRule, as_u32_list> {};

// A list of values that `Item` reads and writes (a codec with `value_type`).
template <class Item>
struct ListCodec {
  using value_type = std::vector<typename Item::value_type>;
  static constexpr Rule rule = rules::list(Item::rule);
  static constexpr Presence presence = Presence::Required;
  static ReadResult<value_type> read(const Node& node, std::string_view what) {
    VX_TRY_ASSIGN(array, as_array(node, what));
    value_type out;
    out.reserve(array->items.size());
    for (const Node& item : array->items) {
      VX_TRY_ASSIGN(value, Item::read(item, what));
      out.push_back(std::move(value));
    }
    return out;
  }
  template <class J>
  static J write(const value_type& values) {
    J out = J::array();
    for (const auto& value : values) out.push_back(Item::template write<J>(value));
    return out;
  }
};

template <>
struct Codec<std::vector<std::string>> : ListCodec<Codec<std::string>> {};

// Times are written in UTC with "Z" and the fewest fraction digits that keep the value.
template <>
struct Codec<UtcTime> {
  using value_type = UtcTime;
  static constexpr Rule rule = rules::time;
  static constexpr Presence presence = Presence::Required;
  static ReadResult<UtcTime> read(const Node& node, std::string_view what) {
    return as_time(node, what);
  }
  template <class J>
  static J write(UtcTime value) {
    return J(format_rfc3339(value, Fraction::Auto, Zone::Z));
  }
};

// Null or absent hold nothing; nothing is written as null.
template <class C>
struct OptionalOf {
  using value_type = std::optional<typename C::value_type>;
  static constexpr Rule rule = C::rule;
  static constexpr Presence presence = Presence::Optional;
  static ReadResult<value_type> read(const Node& node, std::string_view what) {
    if (node.is_null()) return value_type();
    VX_TRY_ASSIGN(value, C::read(node, what));
    return value_type(std::move(value));
  }
  template <class J>
  static J write(const value_type& value) {
    return value ? C::template write<J>(*value) : J(nullptr);
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

template <class Record>
struct Field {
  FieldSpec spec;
  // Reads a given (non-absent) value into its member.
  ReadResult<void> (*read)(const Node& node, Record& out, std::string_view what);
  // The member's value in declared-order form (store files, signed bytes).
  nlohmann::ordered_json (*store)(const Record& in);
  // The member's value in sorted-key form (answers).
  nlohmann::json (*answer)(const Record& in);
};

template <class Record>
struct Table {
  using record_type = Record;
  const RecordShape& shape;
  std::span<const Field<Record>> fields;
};

namespace detail {
template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};
}  // namespace detail

// One line of a table: the member, its name and its presence (the codec's usual one unless
// given). A member whose codec is not the one of its type names it as the second argument.
template <auto Member, class C = Codec<typename detail::member_of<decltype(Member)>::type>>
constexpr Field<typename detail::member_of<decltype(Member)>::record> field(
    std::string_view name, Presence presence = C::presence) {
  using Record = typename detail::member_of<decltype(Member)>::record;
  return Field<Record>{
      FieldSpec{name, presence, C::rule},
      [](const Node& node, Record& out, std::string_view what) -> ReadResult<void> {
        VX_TRY_ASSIGN(value, C::read(node, what));
        out.*Member = std::move(value);
        return {};
      },
      [](const Record& in) { return C::template write<nlohmann::ordered_json>(in.*Member); },
      [](const Record& in) { return C::template write<nlohmann::json>(in.*Member); },
  };
}

// The reading specs of a table's fields, for its RecordShape.
template <class Record, std::size_t N>
constexpr std::array<FieldSpec, N> specs_of(const Field<Record> (&fields)[N]) {
  std::array<FieldSpec, N> specs{};
  for (std::size_t i = 0; i < N; ++i) specs[i] = fields[i].spec;
  return specs;
}

// Reads a record in object or array form into `record`, field by field in declared order;
// an absent Default or Optional field keeps the value `record` starts with.
template <class Record>
ReadResult<Record> read_table(const Node& node, const Table<Record>& table, Record record = {}) {
  VX_TRY_ASSIGN(given, read_record(node, table.shape));
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (given[i] == nullptr) continue;
    const Field<Record>& f = table.fields[i];
    VX_TRY(f.read(*given[i], record, f.spec.name));
  }
  return record;
}

// Every field in declared order. A table's names are distinct, so each member is appended
// without the ordered object's search for an earlier one of the same name.
template <class Record>
nlohmann::ordered_json store_form(const Record& record, const Table<Record>& table) {
  auto out = nlohmann::ordered_json::object();
  auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(table.fields.size());
  for (const Field<Record>& f : table.fields) members.emplace_back(f.spec.name, f.store(record));
  return out;
}

// Every field, keys in ascending byte order.
template <class Record>
nlohmann::json answer_form(const Record& record, const Table<Record>& table) {
  auto out = nlohmann::json::object();
  for (const Field<Record>& f : table.fields) out[std::string(f.spec.name)] = f.answer(record);
  return out;
}

// A member that is itself a record with a table of its own.
template <const auto& SubTable>
struct RecordCodec {
  using Record = typename std::remove_cvref_t<decltype(SubTable)>::record_type;
  using value_type = Record;
  static constexpr Rule rule = rules::record(SubTable.shape);
  static constexpr Presence presence = Presence::Required;
  static ReadResult<Record> read(const Node& node, std::string_view) {
    return read_table(node, SubTable);
  }
  template <class J>
  static J write(const Record& value) {
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>)
      return store_form(value, SubTable);
    else
      return answer_form(value, SubTable);
  }
};

}  // namespace vantrope::json
