// The PDF rendition of a document for a whole-document seal: a PDF is taken as it is, other
// kinds are converted by the installed office application (LibreOffice, run headless), and a
// DOCX or CSV falls back to its plain text composed into image-only pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-view/compose.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

class OfficeInstance;

enum class RenderFidelity { Native, NativeApp, TextOnly };

// "native", "native-app" or "text-only": the sidecar's render_fidelity.
std::string_view fidelity_text(RenderFidelity fidelity);

struct PdfRendition {
  Bytes pdf;
  std::vector<view::ComposedLine> lines;   // TextOnly only
  std::optional<std::string> notice_code;  // "conversion.textOnly" for TextOnly
  RenderFidelity fidelity = RenderFidelity::Native;
};

// A converter still running after this long is killed and the attempt counts as failed.
inline constexpr std::chrono::seconds kConversionTimeout{120};

// A conversion folder is named for the run that made it (the process's id and its start time),
// so that a start tells the folder of a run that has ended, whatever its age, from one of a run
// still converting. A folder named without its run, as an earlier version named them, is taken
// for left over once it is older than this: a conversion still running is younger than its
// time-out, and the minute beyond covers the killing of the converter and the removal of its
// folder.
inline constexpr std::chrono::seconds kLeftoverFolderAge =
    kConversionTimeout + std::chrono::seconds(60);

// The folder of the data folder in which the program's conversions make their folders: the
// copy of the document that a converter reads stays private to the user (0700), and what a run
// that has ended left there is removed at the next start.
inline constexpr std::string_view kConversionsFolder = "conversions";

struct ConversionOptions {
  std::chrono::milliseconds timeout = kConversionTimeout;
  // Where conversion folders are made (created 0700 when missing); empty for the system's
  // temporary folder.
  std::filesystem::path temp_dir;
  // The folders searched for the converter; unset for the PATH variable.
  std::optional<std::string> search_path;
  // The LibreOffice kept running between conversions; null to start one for each conversion.
  OfficeInstance* office = nullptr;
  // The group guard that ends a converter started for one conversion with this process (see
  // ChildOptions::group_guard); unset for the one beside the running executable, when it is
  // there.
  std::optional<std::filesystem::path> group_guard;
};

// `extension` is the lower-case kind (pdf, docx, xls, xlsx, csv, ppt, pptx, hwp, hwpx) and
// `bytes` the document as already read. The converter works on a private copy of those bytes,
// so the rendition always matches what is sealed. Returns the rendition or the Korean error
// text shown to the user.
Result<PdfRendition, std::string> convert_to_pdf(std::string_view extension, ByteView bytes,
                                                 const ConversionOptions& options = {});

// Starts the kept LibreOffice of `options` in the background, when the kind is one it converts
// (every kind but a PDF) and a converter is installed, so that the seal of the document finds
// it warm. Nothing else is started or written.
void warm_converter(std::string_view extension, const ConversionOptions& options);

// A PDF is its own rendition: `bytes` themselves when they start like a PDF, else the error
// convert_to_pdf gives for them. For a caller that keeps the source and would only copy it.
Result<ByteView, std::string> pdf_as_own_rendition(ByteView bytes);

// Removes the conversion folders of `temp_dir` (the system's temporary folder when none is
// given) left by runs that have ended, whatever their age, and those named without their run
// that were last changed more than `older_than` ago; the folder of a run still alive, another
// instance of the program converting, stays. Returns how many were removed.
std::size_t cleanup_conversion_folders();
std::size_t cleanup_conversion_folders(const std::filesystem::path& temp_dir,
                                       std::chrono::seconds older_than = kLeftoverFolderAge);

// Removes what conversions left in the data folder: every conversion folder but those of runs
// still alive, whatever its age, and the temporary files of the kept LibreOffice when no
// running program holds it. Only for the holder of the data folder's run lock, when no run of
// an earlier version can be converting there; returns how many conversion folders were removed.
std::size_t cleanup_conversion_leftovers(const std::filesystem::path& data_dir);

// For the program's end: no conversion starts any more, the kept LibreOffice `office` (when
// not null) is ended for good, converters still running are killed, and the end waits, at most
// kEndWait, for each conversion under way to remove its folder, removing those left itself.
void end_conversions(OfficeInstance* office);

// The text split at every line feed, pieces unchanged ("" gives one empty line).
std::vector<std::string> split_docx_text_lines(std::string_view text);

// Lines ending at LF or CRLF, no line for the final line ending, tabs as four spaces.
std::vector<std::string> split_csv_lines(std::string_view text);

}  // namespace vantrope::desktop
