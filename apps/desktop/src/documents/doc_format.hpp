// The nine document kinds and what depends on each, chosen from the end of a path alone.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kUnsupportedFormat =
    "지원하지 않는 형식입니다. DOCX, PDF, XLS/XLSX/CSV, PPT/PPTX, HWP/HWPX를 선택하세요.";

// The position indexes kDocFormatTable.
enum class DocFormat : std::uint8_t { Docx, Pdf, Xls, Xlsx, Csv, Ppt, Pptx, Hwp, Hwpx };

// What stands in a package for a document sealed whole.
enum class SealedStandIn : std::uint8_t { LockedDocx, LockedPdf, LockText };

struct DocFormatInfo {
  DocFormat format;
  std::string_view extension;   // lower case, no dot: the kind's only name
  std::string_view media_type;  // of the encrypted source file
  SealedStandIn stand_in;
  bool selective_seal;  // selective seal and analysis text
};

inline constexpr std::array<DocFormatInfo, 9> kDocFormatTable = {{
    {DocFormat::Docx, "docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     SealedStandIn::LockedDocx, true},
    {DocFormat::Pdf, "pdf", "application/pdf", SealedStandIn::LockedPdf, true},
    {DocFormat::Xls, "xls", "application/vnd.ms-excel", SealedStandIn::LockText, false},
    {DocFormat::Xlsx, "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     SealedStandIn::LockText, false},
    {DocFormat::Csv, "csv", "text/csv", SealedStandIn::LockText, false},
    {DocFormat::Ppt, "ppt", "application/vnd.ms-powerpoint", SealedStandIn::LockText, false},
    {DocFormat::Pptx, "pptx",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     SealedStandIn::LockText, false},
    {DocFormat::Hwp, "hwp", "application/x-hwp", SealedStandIn::LockText, false},
    {DocFormat::Hwpx, "hwpx", "application/vnd.hancom.hwpx", SealedStandIn::LockText, false},
}};

constexpr const DocFormatInfo& format_info(DocFormat format) {
  return kDocFormatTable[static_cast<std::size_t>(format)];
}
constexpr std::string_view extension(DocFormat format) { return format_info(format).extension; }
constexpr std::string_view media_type(DocFormat format) { return format_info(format).media_type; }

// The kind whose "." + extension ends the lower-cased path, or kUnsupportedFormat.
Result<DocFormat> document_format(std::string_view path);

}  // namespace vantrope::desktop
