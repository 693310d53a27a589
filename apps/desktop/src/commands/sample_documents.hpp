// The built-in sample documents, written into the folder "samples" of the data folder so that a
// user can try the seal without a document of their own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "broker/broker_state.hpp"
#include "commands/command_arguments.hpp"
#include "vantrope/support/result.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kSamplesFolder = "samples";
inline constexpr std::string_view kSampleKindPdf = "pdf";
inline constexpr std::string_view kSampleDocxStem = "용역계약서_샘플_";
inline constexpr std::string_view kSamplePdfStem = "service_agreement_sample_";

// The file name of a sample made at `now`: the stem, HHMMSS of the UTC time of day, extension.
std::string sample_file_name(bool pdf, UtcTime now);

// Exactly "pdf" asks for the PDF sample, anything else, or no kind, for the DOCX sample. The
// answer is the written file's full path as a JSON text; a file of that name is replaced.
Result<nlohmann::json> create_sample(const BrokerSlot& slot, const CommandArguments& args,
                                     UtcTime now = UtcTime::now());

}  // namespace vantrope::desktop
