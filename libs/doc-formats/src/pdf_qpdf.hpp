// What the PDF sources share on top of qpdf: loading, pages, bounded stream decoding, content
// parsing into our operand model, the Parent chain and writing. qpdf's exceptions stop here;
// every helper returns qpdf's description as a plain error text for the caller's prefix.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrope/doc-formats/error.hpp"
#include "vantrope/doc-formats/pdf_text.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::formats {

class PdfDocument::Impl {
 public:
  std::string bytes;  // qpdf reads from this buffer for the document's whole life
  QPDF qpdf;
};

namespace pdf_detail {

// A decoded stream larger than this counts as one that cannot be decoded.
inline constexpr std::size_t kMaxDecodedStreamBytes = std::size_t{256} << 20;
// The joined, decoded content of one page.
inline constexpr std::size_t kMaxPageContentBytes = std::size_t{64} << 20;
// Operands and operators a layout may hold for a whole document.
inline constexpr std::size_t kMaxLayoutTokens = std::size_t{1} << 22;

CoreError format_error(std::string message);

// The description of a caught exception; qpdf's own errors keep their position.
std::string describe(const std::exception& e);

Result<PdfDocument, std::string> load(ByteView pdf);

// The pages in page order.
Result<std::vector<QPDFObjectHandle>, std::string> pages(QPDF& qpdf);

PdfObjectId object_id(const QPDFObjectHandle& object);

// The stream's data with general filters (Flate, LZW, ASCII hex/85, run-length) undone; fails
// when a filter cannot be undone or the data exceeds `cap`.
Result<std::string, std::string> decoded_stream(QPDFObjectHandle stream, std::size_t cap);

// True when the stream names at least one filter.
bool has_filters(QPDFObjectHandle stream);

// For a stream that `decoded_stream` cannot decode: its data with the general filters undone
// when all that stays after them is a chain of image codecs (DCT, JPX, JBIG2, CCITT fax), which
// encode pixels rather than text; nothing when the chain starts with an image codec, so that
// the stored bytes are all there is to read. Fails when any other filter cannot be undone, or
// when one stands after an image codec.
Result<std::optional<std::string>, std::string> decoded_up_to_image_codecs(QPDFObjectHandle stream,
                                                                           std::size_t cap);

// The page's content streams, each decoded, joined in order with a line feed between them.
Result<std::string, std::string> page_content(QPDFObjectHandle page);

// Parses content bytes; `sink` gets every operation in order. Any irregularity that qpdf would
// repair (an unbalanced delimiter, an unterminated string) is a failure, so that content is
// never silently changed on the way through. `token_budget`, when given, is decreased by every
// operand and operator, and running out is a failure.
Result<void, std::string> parse_content(const std::string& content,
                                        const std::function<void(PdfOperation&&)>& sink,
                                        std::size_t* token_budget = nullptr);

// The page followed by its ancestors through Parent references. A Parent that is not a
// reference ends the chain; one that names a missing object or one that is not a dictionary,
// or that leads back to a node already visited, is a failure.
Result<std::vector<QPDFObjectHandle>, std::string> parent_chain(QPDFObjectHandle page);

// The whole document written anew; streams are written as they are held, filters untouched.
Result<Bytes, std::string> write(QPDF& qpdf);

}  // namespace pdf_detail
}  // namespace vantrope::formats
