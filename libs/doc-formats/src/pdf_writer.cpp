/*
 * Builds a PDF file in memory out of numbered objects. Each value is turned into PDF syntax as
 * soon as it is added or set, and the text waits in bodies_, where index i holds object i + 1. A
 * number from reserve() can be referred to before its object exists, but it must be set before
 * finish(). That last step lays out header, objects, cross-reference table and trailer in one
 * buffer and then empties the writer.
 */
#include "vantrope/doc-formats/pdf_writer.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace vantrope::formats::pdf {
namespace {

bool is_regular_name_byte(unsigned char c) {
  if (c < 0x21 || c > 0x7e) return false;
  return std::strchr("()<>[]{}/%#", c) == nullptr;
}

void append_int(std::string& out, std::int64_t v) { out += std::to_string(v); }

void append_ref(std::string& out, Ref r) {
  append_int(out, r.number);
  out += " 0 R";
}

void append_entries(std::string& out, const Dict& dict) {
  for (const auto& [key, value] : dict) {
    out += ' ';
    append_name(out, key);
    out += ' ';
    value.write(out);
  }
}

std::string stream_body(const Dict& dict, std::int64_t length, ByteView data) {
  std::string body;
  body.reserve(data.size() + 256);
  body += "<<";
  append_entries(body, dict);
  // Length is appended without a look at the entries before it, so the dictionary passed in must
  // not carry one of its own.
  body += " /Length ";
  append_int(body, length);
  body += " >>\nstream\n";
  body.append(reinterpret_cast<const char*>(data.data()), data.size());
  // The line feed before endstream is not part of the data and is not counted in Length.
  body += "\nendstream";
  return body;
}

}  // namespace

std::string literal_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '(';
  for (char c : bytes) {
    switch (c) {
      case '(':
      case ')':
      case '\\':
        out += '\\';
        out += c;
        break;
      // A PDF reader takes a bare carriage return inside a literal string for a line feed, so it
      // has to be escaped to survive.
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += ')';
  return out;
}

void append_name(std::string& out, std::string_view n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '/';
  for (char ch : n) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_regular_name_byte(c)) {
      out += ch;
    } else {
      // Two hex digits stand for the byte: "A B" is written as /A#20B.
      out += '#';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void Value::write(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(std::int64_t v) const { append_int(out, v); }
    void operator()(const Name& v) const { append_name(out, v.value); }
    void operator()(const Ref& v) const { append_ref(out, v); }
    void operator()(const LiteralString& v) const { out += literal_string(v.bytes); }
    void operator()(const Array& v) const {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        v[i].write(out);
      }
      out += ']';
    }
    void operator()(const Dict& v) const {
      out += "<<";
      append_entries(out, v);
      out += " >>";
    }
  };
  std::visit(Visitor{out}, v_);
}

Writer::Writer(std::string_view version) : version_(version) {}

std::uint32_t Writer::reserve() {
  bodies_.emplace_back(std::nullopt);
  // The size after the push is the new object's number, as numbers start at 1.
  return static_cast<std::uint32_t>(bodies_.size());
}

void Writer::set(std::uint32_t number, const Value& value) {
  std::string body;
  value.write(body);
  // at() throws for a number that was never handed out; 0 wraps round to a huge index and throws
  // as well. Setting a number again replaces its body.
  bodies_.at(number - 1) = std::move(body);
}

std::uint32_t Writer::add_body(std::string body) {
  bodies_.emplace_back(std::move(body));
  return static_cast<std::uint32_t>(bodies_.size());
}

std::uint32_t Writer::add(const Value& value) {
  std::string body;
  value.write(body);
  return add_body(std::move(body));
}

std::uint32_t Writer::add_stream(Dict dict, ByteView data) {
  return add_body(stream_body(dict, static_cast<std::int64_t>(data.size()), data));
}

Result<std::uint32_t> Writer::add_flate_stream(Dict dict, ByteView data, int level) {
  // The bound is the worst case, so the buffer has room for data that does not shrink; compress2
  // then sets size to the length really used.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes packed(size);
  const int rc =
      compress2(packed.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
  if (rc != Z_OK) return err(std::string(zError(rc)));
  // Packing must save at least 20 bytes, about the cost of the Filter entry: 100 bytes packed to
  // 80 stay packed, packed to 81 they are stored plain.
  if (size + 20 > data.size()) return add_stream(std::move(dict), data);
  packed.resize(size);
  dict.emplace_back("Filter", Value(name("FlateDecode")));
  return add_body(stream_body(dict, static_cast<std::int64_t>(packed.size()), packed));
}

Result<Bytes> Writer::finish() {
  // Both checks run before any body is consumed, so a failed call leaves the writer as it was.
  if (!root_) return err("the document has no catalog");
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    if (!bodies_[i]) return err("object " + std::to_string(i + 1) + " was reserved but never set");
  }

  std::size_t total = 64;
  for (const auto& b : bodies_) total += b->size() + 40;
  Bytes out;
  out.reserve(total + 20 * (bodies_.size() + 1) + 128);
  const auto put = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };

  // The second line's high bytes tell transfer tools that the file is binary.
  put("%PDF-");
  put(version_);
  put("\n%\xe2\xe3\xcf\xd3\n");
  std::vector<std::size_t> offsets;
  offsets.reserve(bodies_.size());
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    // The offset must be that of the object's number, ahead of "obj", because the cross-reference
    // table points there.
    offsets.push_back(out.size());
    put(std::to_string(i + 1) + " 0 obj\n");
    put(*bodies_[i]);
    put("\nendobj\n");
    // The swap gives the body's memory back at once; clearing the string could keep its capacity.
    std::string().swap(*bodies_[i]);
  }

  const std::size_t xref = out.size();
  // Object 0, the head of the free list, counts too.
  const std::size_t count = bodies_.size() + 1;
  put("xref\n0 " + std::to_string(count) + "\n");
  put("0000000000 65535 f \n");
  char entry[24];
  for (std::size_t off : offsets) {
    // Readers find an entry by multiplication, so each must be exactly 20 bytes, the space before
    // the line feed included: offset 15 gives "0000000015 00000 n " and a line feed.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    put(entry);
  }
  std::string trailer = "trailer\n<< /Size " + std::to_string(count) + " /Root ";
  append_ref(trailer, *root_);
  trailer += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  put(trailer);

  bodies_.clear();
  return out;
}

}  // namespace vantrope::formats::pdf
