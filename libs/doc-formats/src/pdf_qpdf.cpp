/*
 * Puts qpdf behind functions that return results: loading a document from memory, listing pages,
 * decoding streams, parsing content and writing the document out. Exceptions that qpdf throws
 * during this work are caught and come back as error text. Decoding runs through a sink with a
 * size cap, and parsing through callbacks that gather operands until an operator arrives and then
 * pass both on as one operation. Work that needs extra stream objects is done in a scratch
 * document, so the caller's document does not change.
 */
#include "pdf_qpdf.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <set>
#include <stdexcept>
#include <utility>

namespace vantrope::formats {

// A unique_ptr can delete an Impl only where that type is complete, as it is in this file, so the
// special members are defined here.
PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

namespace pdf_detail {
namespace {

std::string id_text(const QPDFObjGen& og) {
  return std::to_string(og.getObj()) + " " + std::to_string(og.getGen());
}

// Collects a stream's data and gives up once it would pass the cap.
class CappedSink : public Pipeline {
 public:
  CappedSink(std::string& out, std::size_t cap)
      : Pipeline("capped sink", nullptr), out_(out), cap_(cap) {}

  void write(unsigned char const* data, std::size_t len) override {
    // The string starts empty and never grows past the cap, so the subtraction cannot wrap. With a
    // cap of 10 and 8 bytes held, 2 more are taken, while 3 are refused and none of them is
    // appended.
    if (len > cap_ - out_.size()) {
      // Set before the throw, so that decoded_stream can tell the cap from other failures without
      // looking at the message.
      exceeded_ = true;
      throw std::length_error("decoded stream too large");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  // There is nothing to flush: the data is already in the string and no further pipeline follows.
  void finish() override {}

  bool exceeded() const { return exceeded_; }

 private:
  // Owned by the caller, which must keep it alive as long as the sink.
  std::string& out_;
  std::size_t cap_;
  bool exceeded_ = false;
};

// Accepts the full filter names and their abbreviations.
bool is_general_filter(const std::string& name) {
  static const std::set<std::string> kGeneral = {
      "/FlateDecode",   "/Fl",  "/LZWDecode",       "/LZW", "/ASCIIHexDecode", "/AHx",
      "/ASCII85Decode", "/A85", "/RunLengthDecode", "/RL"};
  return kGeneral.count(name) != 0;
}

// A dictionary's entries that are numbers, names or booleans, as new direct objects: all that
// the parameters of the general filters hold.
QPDFObjectHandle scalar_copy(QPDFObjectHandle parms) {
  // Null stands for a filter without parameters and keeps the later entries of the array in step
  // with their filters.
  if (!parms.isDictionary()) return QPDFObjectHandle::newNull();
  auto copy = QPDFObjectHandle::newDictionary();
  for (const auto& key : parms.getKeys()) {
    auto value = parms.getKey(key);
    if (value.isInteger()) {
      copy.replaceKey(key, QPDFObjectHandle::newInteger(value.getIntValue()));
    } else if (value.isReal()) {
      copy.replaceKey(key, QPDFObjectHandle::newReal(value.getRealValue()));
    } else if (value.isName()) {
      copy.replaceKey(key, QPDFObjectHandle::newName(value.getName()));
    } else if (value.isBool()) {
      copy.replaceKey(key, QPDFObjectHandle::newBool(value.getBoolValue()));
    }
  }
  return copy;
}

bool is_image_codec(const std::string& name) {
  static const std::set<std::string> kImage = {
      "/DCTDecode", "/DCT", "/JPXDecode", "/JBIG2Decode", "/CCITTFaxDecode", "/CCF"};
  return kImage.count(name) != 0;
}

class OperandConverter {
 public:
  // A null budget means no limit. The counter belongs to the caller and is lowered in place, so it
  // can run across several calls.
  explicit OperandConverter(std::size_t* budget) : budget_(budget) {}

  Result<PdfOperand> convert(QPDFObjectHandle h, int depth = 0) {
    // The outermost operand has depth 0, so 512 levels of nesting below it pass and the next is
    // refused. This bounds the recursion.
    if (depth > 512) return err("operand nested too deeply");
    if (budget_ != nullptr) {
      // Tested before the decrement, since an unsigned 0 would wrap to a huge budget. A container
      // costs one as well as its items: an array of three numbers takes 4.
      if (*budget_ == 0) return err("content holds too many operands");
      --*budget_;
    }
    PdfOperand o;
    switch (h.getTypeCode()) {
      case ::ot_null:
        o.kind = PdfOperandKind::Null;
        break;
      case ::ot_boolean:
        o.kind = PdfOperandKind::Boolean;
        o.boolean = h.getBoolValue();
        break;
      case ::ot_integer:
        o.kind = PdfOperandKind::Integer;
        o.integer = h.getIntValue();
        break;
      case ::ot_real:
        o.kind = PdfOperandKind::Real;
        // The text keeps the number as it was written, next to its numeric value.
        o.text = h.getRealValue();
        o.real = h.getNumericValue();
        break;
      case ::ot_name:
        o.kind = PdfOperandKind::Name;
        // qpdf returns names with their leading slash, which operands leave out.
        o.text = h.getName().substr(1);
        break;
      case ::ot_string:
        o.kind = PdfOperandKind::String;
        o.text = h.getStringValue();
        break;
      case ::ot_operator:
        // Only an operator word inside an array or dictionary gets here; handleObject takes those
        // at the top level.
        o.kind = PdfOperandKind::Keyword;
        o.text = h.getOperatorValue();
        break;
      case ::ot_inlineimage:
        o.kind = PdfOperandKind::InlineImage;
        // qpdf delivers the image data as one object before the EI operator, so it becomes an
        // operand of EI.
        o.text = h.getInlineImageValue();
        break;
      case ::ot_array: {
        o.kind = PdfOperandKind::Array;
        int n = h.getArrayNItems();
        o.items.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
          VX_TRY_ASSIGN(item, convert(h.getArrayItem(i), depth + 1));
          o.items.push_back(std::move(item));
        }
        break;
      }
      case ::ot_dictionary: {
        o.kind = PdfOperandKind::Dictionary;
        for (const auto& key : h.getKeys()) {
          // Keys and values alternate in items. qpdf returns the keys sorted, so B 1 A 2 is stored
          // as A, 2, B, 1. Keys do not count against the budget.
          o.items.push_back(PdfOperand::name(key.substr(1)));
          VX_TRY_ASSIGN(value, convert(h.getKey(key), depth + 1));
          o.items.push_back(std::move(value));
        }
        break;
      }
      default:
        return err(std::string("unexpected ") + h.getTypeName() + " in content");
    }
    return o;
  }

 private:
  std::size_t* budget_;
};

// In content streams the operands come before their operator, so they are held until it arrives
// and leave with it.
class OperationCollector : public QPDFObjectHandle::ParserCallbacks {
 public:
  OperationCollector(const std::function<void(PdfOperation&&)>& sink, std::size_t* budget)
      : sink_(sink), converter_(budget), budget_(budget) {}

  void handleObject(QPDFObjectHandle h) override {
    if (h.isOperator()) {
      if (budget_ != nullptr) {
        // Operators draw on the same counter as operands: "0 -42 Td" takes 3.
        if (*budget_ == 0) return fail("content holds too many operators");
        --*budget_;
      }
      PdfOperation operation{h.getOperatorValue(), std::move(operands_)};
      // A moved-from vector has no guaranteed content, so it is emptied before the next operands
      // are added.
      operands_.clear();
      sink_(std::move(operation));
      return;
    }
    auto operand = converter_.convert(h);
    if (!operand.ok()) return fail(operand.error());
    operands_.push_back(std::move(operand).value());
  }

  void handleEOF() override {
    // Operands that no operator takes are kept, so that a rewrite loses nothing.
    if (!operands_.empty()) sink_(PdfOperation{"", std::move(operands_)});
    operands_.clear();
  }

  const std::string& error() const { return error_; }

 private:
  void fail(std::string message) {
    // terminateParsing leaves by an exception that qpdf catches itself, so the message must be
    // stored first; parse_content looks for it afterwards.
    error_ = std::move(message);
    terminateParsing();
  }

  const std::function<void(PdfOperation&&)>& sink_;
  OperandConverter converter_;
  std::size_t* budget_;
  std::vector<PdfOperand> operands_;
  std::string error_;
};

}  // namespace

CoreError format_error(std::string message) { return CoreError::format(std::move(message)); }

std::string describe(const std::exception& e) { return e.what(); }

Result<PdfDocument, std::string> load(ByteView pdf) {
  auto impl = std::make_unique<PdfDocument::Impl>();
  // qpdf does not copy the buffer and reads objects from it on demand, so the bytes live in Impl
  // beside the QPDF. Impl is on the heap and stays in place when the PdfDocument is moved.
  impl->bytes.assign(reinterpret_cast<const char*>(pdf.data()), pdf.size());
  try {
    impl->qpdf.setSuppressWarnings(true);
    impl->qpdf.processMemoryFile("document", impl->bytes.data(), impl->bytes.size());
  } catch (const std::exception& e) {
    return err(describe(e));
  }
  return PdfDocument(std::move(impl));
}

Result<std::vector<QPDFObjectHandle>, std::string> pages(QPDF& qpdf) {
  try {
    // The vector is a copy, but its handles lead to the document's own objects, so changes through
    // them reach the document.
    return qpdf.getAllPages();
  } catch (const std::exception& e) {
    return err(describe(e));
  }
}

// A direct object has no number and gives 0 and 0.
PdfObjectId object_id(const QPDFObjectHandle& object) {
  auto og = object.getObjGen();
  return {static_cast<std::uint32_t>(og.getObj()), static_cast<std::uint16_t>(og.getGen())};
}

Result<std::string, std::string> decoded_stream(QPDFObjectHandle stream, std::size_t cap) {
  std::string out;
  CappedSink sink(out, cap);
  bool filtered = false;
  bool ok = false;
  std::string failure;
  try {
    // At this level qpdf undoes the general and other lossless filters but not lossy ones such as
    // DCT. When it cannot undo a filter it passes the raw data on and leaves filtered false.
    ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true);
  } catch (const std::exception& e) {
    failure = describe(e);
  }
  auto og = stream.getObjGen();
  // This test comes first because the sink's own exception also fills failure.
  if (sink.exceeded()) {
    return err("stream " + id_text(og) + " decodes to more than " + std::to_string(cap) + " bytes");
  }
  if (!failure.empty()) return err(failure);
  if (!ok) return err("stream " + id_text(og) + ": data cannot be decoded");
  // Without this test, data that is still encoded would be returned as if it were decoded. A
  // stream without filters needs no decoding and passes.
  if (!filtered && has_filters(stream)) {
    return err("stream " + id_text(og) + ": filter not supported");
  }
  return out;
}

bool has_filters(QPDFObjectHandle stream) {
  auto filter = stream.getDict().getKey("/Filter");
  if (filter.isName()) return true;
  return filter.isArray() && filter.getArrayNItems() > 0;
}

// Takes off the general filters that come before an image codec. For FlateDecode then DCTDecode
// the result is the JPEG data; for DCTDecode alone it is an empty optional, as there is nothing to
// take off.
Result<std::optional<std::string>, std::string> decoded_up_to_image_codecs(QPDFObjectHandle stream,
                                                                           std::size_t cap) {
  try {
    auto dict = stream.getDict();
    auto filter = dict.getKey("/Filter");
    auto parms = dict.getKey("/DecodeParms");
    std::vector<QPDFObjectHandle> filters;
    std::vector<QPDFObjectHandle> filter_parms;
    if (filter.isName()) {
      filters.push_back(filter);
      filter_parms.push_back(parms);
    } else if (filter.isArray()) {
      for (int i = 0; i < filter.getArrayNItems(); ++i) {
        filters.push_back(filter.getArrayItem(i));
        filter_parms.push_back(parms.isArray() ? parms.getArrayItem(i)
                                               : QPDFObjectHandle::newNull());
      }
    }
    std::size_t general = 0;
    while (general < filters.size() && filters[general].isName() &&
           is_general_filter(filters[general].getName())) {
      ++general;
    }
    // With general filters only, or with none, there is no image codec to stop at, and the result
    // is an error.
    if (general == filters.size())
      return err("stream " + id_text(stream.getObjGen()) + ": data cannot be decoded");
    for (std::size_t i = general; i < filters.size(); ++i) {
      // From the first image codec on, only image codecs may follow, so DCTDecode then FlateDecode
      // is refused.
      if (!filters[i].isName() || !is_image_codec(filters[i].getName())) {
        return err("stream " + id_text(stream.getObjGen()) + ": filter not supported");
      }
    }
    if (general == 0) return std::optional<std::string>();
    auto raw = stream.getRawStreamData();
    std::string data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    // The general filters alone, on a stream of a scratch document, since objects of one
    // document cannot be placed in another.
    QPDF scratch;
    scratch.setSuppressWarnings(true);
    scratch.emptyPDF();
    auto names = QPDFObjectHandle::newArray();
    auto copies = QPDFObjectHandle::newArray();
    for (std::size_t i = 0; i < general; ++i) {
      names.appendItem(QPDFObjectHandle::newName(filters[i].getName()));
      copies.appendItem(scalar_copy(filter_parms[i]));
    }
    auto partial = scratch.newStream();
    // The raw data is labelled with the leading filters only, so decoding it stops where the image
    // codec's data begins.
    partial.replaceStreamData(data, names, copies);
    VX_TRY_ASSIGN(decoded, decoded_stream(partial, cap));
    return std::optional<std::string>(std::move(decoded));
  } catch (const std::exception& e) {
    return err(describe(e));
  }
}

Result<std::string, std::string> page_content(QPDFObjectHandle page) {
  try {
    std::vector<QPDFObjectHandle> streams;
    auto contents = page.getKey("/Contents");
    if (contents.isStream()) {
      streams.push_back(contents);
    } else if (contents.isArray()) {
      // Items that are not streams are skipped, and a page without usable Contents gives an empty
      // string.
      for (auto& item : contents.aitems()) {
        if (item.isStream()) streams.push_back(item);
      }
    }
    std::string joined;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // Keeps the last token of one stream apart from the first of the next: "q" and "Q" would
      // otherwise join into "qQ".
      if (i > 0) joined += '\n';
      // The newline can take the size one past the limit, and the subtraction below would then
      // wrap to a huge cap.
      if (joined.size() > kMaxPageContentBytes) return err("page content too large");
      VX_TRY_ASSIGN(data, decoded_stream(streams[i], kMaxPageContentBytes - joined.size()));
      joined += data;
    }
    return joined;
  } catch (const std::exception& e) {
    return err(describe(e));
  }
}

Result<void, std::string> parse_content(const std::string& content,
                                        const std::function<void(PdfOperation&&)>& sink,
                                        std::size_t* token_budget) {
  try {
    // A scratch document holds the content while qpdf parses it, so that the caller's
    // document gains no objects.
    QPDF scratch;
    scratch.setSuppressWarnings(true);
    scratch.emptyPDF();
    auto stream = scratch.newStream(content);
    OperationCollector collector(sink, token_budget);
    QPDFObjectHandle::parseContentStream(stream, &collector);
    // The sink may already have received operations when an error is returned, so a caller must
    // not take them as the whole content.
    if (!collector.error().empty()) return err(collector.error());
    // Suppressed warnings are not printed but are still collected. qpdf reads on past damaged
    // content with a warning; here the first one makes the parse fail.
    auto warnings = scratch.getWarnings();
    if (!warnings.empty()) {
      const auto& w = warnings.front();
      return err("offset " + std::to_string(w.getFilePosition()) + ": " + w.getMessageDetail());
    }
  } catch (const std::exception& e) {
    return err(describe(e));
  }
  return {};
}

// Returns the page first and its topmost ancestor last, the order in which inherited entries are
// looked up.
Result<std::vector<QPDFObjectHandle>, std::string> parent_chain(QPDFObjectHandle page) {
  try {
    std::vector<QPDFObjectHandle> chain{page};
    std::set<QPDFObjGen> visited{page.getObjGen()};
    QPDFObjectHandle node = page;
    while (true) {
      auto parent = node.getKey("/Parent");
      // A missing or direct Parent ends the chain without an error.
      if (!parent.isIndirect()) break;
      auto og = parent.getObjGen();
      if (!parent.isDictionary()) {
        return err("Parent " + id_text(og) + " R is missing or not a dictionary");
      }
      // The page itself is in the set from the start, so a chain such as 5, 3, 5 is caught at the
      // second 5 and cannot run forever.
      if (!visited.insert(og).second) {
        return err("Parent chain loops back to " + id_text(og) + " R");
      }
      chain.push_back(parent);
      node = parent;
    }
    return chain;
  } catch (const std::exception& e) {
    return err(describe(e));
  }
}

Result<Bytes, std::string> write(QPDF& qpdf) {
  try {
    QPDFWriter writer(qpdf);
    writer.setOutputMemory();
    // With this and the decode level below, existing streams keep their encoded data, and streams
    // added without a filter are written as they are.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    const auto* data = buffer->getBuffer();
    // The bytes are copied out, so the result does not depend on the writer's buffer.
    return Bytes(data, data + buffer->getSize());
  } catch (const std::exception& e) {
    return err(describe(e));
  }
}

}  // namespace pdf_detail
}  // namespace vantrope::formats
