// The Content-Type check of request bodies: an RFC 9110 media type, JSON or a "+json" subtype.
#include <optional>
#include <string>
#include <string_view>

#include "vantrope/policy-server/body_reader.hpp"

namespace vantrope::policy {
namespace {

constexpr std::string_view kMessage415 = "Expected request with `Content-Type: application/json`";

// The separators '/', ';', '=', '"' and the blanks are not in this set, so a token run stops at
// them.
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
  // The size test must come first: with a suffix longer than s the subtraction would wrap round.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ) OWS
bool parse_media_type(std::string_view v, std::string_view& type, std::string_view& subtype) {
  std::size_t i = 0;
  // Both lambdas advance the shared index i. When no token character is next, i stays put and the
  // result is empty, which callers treat as a syntax error.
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
    // Empty parameters are allowed, so "application/json;" and "application/json;;" both pass; the
    // next turn of the loop handles the end or the next ';'.
    if (i == v.size() || v[i] == ';') continue;
    if (token().empty() || i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash skips the character after it, so \" does not close the string. A backslash
        // at the very end moves i past v.size(), hence the >= below.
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

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Applies to the whole value, including quoted parameter text, where parse_media_type would
    // accept such bytes.
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  std::string_view type, subtype;
  if (!parse_media_type(value, type, subtype)) return false;
  // "Application/JSON; charset=utf-8" and "application/problem+json" pass; "text/json" fails on
  // the type.
  return iequals(type, "application") && (iequals(subtype, "json") || iends_with(subtype, "+json"));
}

std::optional<Rejection> check_json_content_type(std::optional<std::string_view> content_type) {
  // A missing header gets the same 415 as a wrong one.
  if (content_type && is_json_content_type(*content_type)) return std::nullopt;
  return Rejection{415, std::string(kMessage415)};
}

}  // namespace vantrope::policy
