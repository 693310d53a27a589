/*
 * Reads single entries of a ZIP package and rebuilds a package in entry order, with a callback
 * choosing between new content and a raw copy for each entry.
 */
#include "office_package.hpp"

namespace vantrope::formats::office {

CoreResult<std::string> read_part(const ZipReader& reader, std::uint64_t index) {
  CoreResult<Bytes> bytes = reader.read_index(index, kMaxPartBytes, kPartTooLarge);
  if (!bytes.ok()) {
    // A part too large to read is a read failure like any other.
    if (bytes.error().kind() == CoreErrorKind::Format) {
      return err(CoreError::io(bytes.error().detail()));
    }
    // The error keeps its kind because read_document_xml reports a Zip error as a missing document
    // part and other kinds as bad text.
    return err(std::move(bytes).error());
  }
  return std::string(as_text(*bytes));
}

CoreResult<Bytes> rewrite_package(ByteView package, const EntryChange& change) {
  VX_TRY_ASSIGN(reader, ZipReader::open(package));
  VX_TRY_ASSIGN(writer, ZipWriter::create());
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    VX_TRY_ASSIGN(info, reader.info(i));
    VX_TRY_ASSIGN(content, change(reader, info));
    // Only an empty optional leads to the raw copy; an empty string still counts as new content.
    if (content) {
      VX_TRY(writer.add(info.name, to_bytes(*content), standard_entry_options()));
    } else {
      VX_TRY(writer.add_raw_copy(reader, i));
    }
  }
  return writer.finish();
}

}  // namespace vantrope::formats::office
