/*
 * Turns a list of PDF operations into the bytes of a content stream, with operands written before
 * their operator. encode_pdf_content passes each operand to append_operand, which calls itself for
 * arrays and dictionaries and appends everything to one output string. An error at any level ends
 * the encoding, and the partial output is not returned.
 */
#include "vantrope/doc-formats/pdf_content.hpp"

#include <cstdlib>

#include "vantrope/doc-formats/pdf_writer.hpp"

namespace vantrope::formats {
namespace {

// Content streams that qpdf accepts nest far less deeply than this.
constexpr int kMaxDepth = 512;

// Top-level operands start at depth 0 and each array or dictionary adds one, so depth 512 is still
// written and 513 fails, which bounds the recursion.
Result<void> append_operand(std::string& out, const PdfOperand& operand, int depth) {
  if (depth > kMaxDepth) return err("operand nested too deeply");
  switch (operand.kind) {
    case PdfOperandKind::Null:
      out += "null";
      break;
    case PdfOperandKind::Boolean:
      out += operand.boolean ? "true" : "false";
      break;
    case PdfOperandKind::Integer:
      out += std::to_string(operand.integer);
      break;
    case PdfOperandKind::Real:
    case PdfOperandKind::Keyword:
    case PdfOperandKind::InlineImage:
      // Written as it stands, so a real given as "0.10" keeps its last zero; the parsed number in
      // `real` plays no part here.
      out += operand.text;
      break;
    case PdfOperandKind::Name:
      pdf::append_name(out, operand.text);
      break;
    case PdfOperandKind::String:
      out += pdf::literal_string(operand.text);
      break;
    case PdfOperandKind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : operand.items) {
        if (!first) out += ' ';
        first = false;
        VX_TRY(append_operand(out, item, depth + 1));
      }
      out += ']';
      break;
    }
    case PdfOperandKind::Dictionary: {
      // Keys sit at even indexes with their values right after them, so an even count guarantees
      // that items[i + 1] exists below.
      if (operand.items.size() % 2 != 0) return err("dictionary without a value for its last key");
      out += "<<";
      for (std::size_t i = 0; i < operand.items.size(); i += 2) {
        if (operand.items[i].kind != PdfOperandKind::Name) return err("dictionary key not a name");
        out += ' ';
        pdf::append_name(out, operand.items[i].text);
        out += ' ';
        VX_TRY(append_operand(out, operand.items[i + 1], depth + 1));
      }
      out += " >>";
      break;
    }
  }
  return {};
}

}  // namespace

PdfOperand PdfOperand::integer_value(std::int64_t v) {
  PdfOperand o;
  o.kind = PdfOperandKind::Integer;
  o.integer = v;
  return o;
}

PdfOperand PdfOperand::real_value(std::string written) {
  PdfOperand o;
  o.kind = PdfOperandKind::Real;
  // Parsed before the move below takes the text away; strtod yields 0 when the text does not begin
  // with a number.
  o.real = std::strtod(written.c_str(), nullptr);
  o.text = std::move(written);
  return o;
}

PdfOperand PdfOperand::name(std::string name) {
  PdfOperand o;
  o.kind = PdfOperandKind::Name;
  o.text = std::move(name);
  return o;
}

PdfOperand PdfOperand::string(std::string bytes) {
  PdfOperand o;
  o.kind = PdfOperandKind::String;
  o.text = std::move(bytes);
  return o;
}

// For example, the integers 1 and 0 with the operator "Td" become "1 0 Td" and a line feed.
Result<std::string> encode_pdf_content(const std::vector<PdfOperation>& operations) {
  std::string out;
  for (const auto& operation : operations) {
    for (const auto& operand : operation.operands) {
      VX_TRY(append_operand(out, operand, 0));
      // Inline image data ends with the white space that separates it from "EI".
      if (operand.kind != PdfOperandKind::InlineImage) out += ' ';
    }
    out += operation.op;
    // The data of an inline image begins after exactly one white-space byte following "ID".
    out += operation.op == "ID" ? ' ' : '\n';
  }
  return out;
}

}  // namespace vantrope::formats
