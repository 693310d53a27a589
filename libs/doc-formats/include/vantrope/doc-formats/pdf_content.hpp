// Decoded PDF content streams: the operations of a page as plain values, and their encoding back
// into content bytes.
//
// Operands are held in a model of our own rather than as PDF object library handles, so that a
// decoded page outlives the document it came from and is written back by our serializer alone:
// strings always come out as literal strings with CR escaped, and inline image data byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantrope/support/result.hpp"

namespace vantrope::formats {

enum class PdfOperandKind {
  Null,
  Boolean,
  Integer,
  Real,
  Name,
  String,
  Array,
  Dictionary,
  // The data of an inline image: the bytes after the single white-space character that follows
  // "ID", up to and including the white space before "EI".
  InlineImage,
  // A bare keyword where an operand stands, such as an operator inside an array; written as is.
  Keyword,
};

struct PdfOperand {
  PdfOperandKind kind = PdfOperandKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;  // the value of a Real
  // Real: the number as written; Name: without "/", escapes resolved; String: its bytes;
  // InlineImage: its data; Keyword: its text.
  std::string text;
  // Array: the elements; Dictionary: keys (Name operands) and values, alternating.
  std::vector<PdfOperand> items;

  static PdfOperand integer_value(std::int64_t v);
  static PdfOperand real_value(std::string written);  // `written` such as "0.707"
  static PdfOperand name(std::string name);           // without "/"
  static PdfOperand string(std::string bytes);

  bool operator==(const PdfOperand&) const = default;
};

struct PdfOperation {
  std::string op;
  std::vector<PdfOperand> operands;

  bool operator==(const PdfOperation&) const = default;
};

// One operation a line: operands separated by spaces, then the operator. Fails on a dictionary
// whose keys are not names, or an object nested too deeply; the error is a plain description.
Result<std::string> encode_pdf_content(const std::vector<PdfOperation>& operations);

}  // namespace vantrope::formats
