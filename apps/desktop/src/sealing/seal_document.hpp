// The seal command: one document on the sender's disk becomes a sealed package beside it, its
// parts and sidecar under the data folder, its device key share on this device, and a document
// registered with the policy server and listed in the local registry.
//
// The package beside the source is written under a temporary name and put in place only once
// the document is registered, and never over another file: a name that an earlier package (of
// another document) or any other file holds is kept by it, and the package takes the first
// free name with a number after the stem ("OPEN-WITH-VANTROPE__report-2.vxseal"). A seal that
// fails takes back what it made itself (its parts folder, its stored key share, its package,
// its registry entry); a registration that the server accepted stays there, since nothing can
// undo it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "broker/broker_state.hpp"
#include "conversion/conversion.hpp"
#include "documents/doc_format.hpp"
#include "platform/credential_store.hpp"
#include "sealing/seal_arguments.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kSelectiveMode = "selective";
inline constexpr std::string_view kNoSelections = "봉인할 의미 조각을 하나 이상 선택하세요";
inline constexpr std::string_view kStaleSelections =
    "문서 내용이 분석 시점과 다릅니다. 다시 분석하세요.";
inline constexpr std::string_view kSourceUnreadable = "파일 읽기 실패: ";
inline constexpr std::string_view kPackageNamePrefix = "OPEN-WITH-VANTROPE__";
inline constexpr std::string_view kPackageExtension = ".vxseal";
inline constexpr std::string_view kStemWithoutName = "document";
inline constexpr std::string_view kDefaultLabelPrefix = "문서 ";
// "라벨이 너무 깁니다. " + the server's bound for a label + "자 이하로 입력하세요.".
inline constexpr std::string_view kLabelTooLongPrefix = "라벨이 너무 깁니다. ";
inline constexpr std::string_view kLabelTooLongSuffix = "자 이하로 입력하세요.";
inline constexpr std::string_view kWholeDocumentReason = " full-document encryption";
inline constexpr std::string_view kLockTextFirstLine = "VANTROPE-LOCKED";

// "문서 " and the first eight hexadecimal digits after "doc_".
std::string default_label(std::string_view document_id);

// The lock text that stands in a package for a kind without a cover document.
std::string lock_text(std::string_view document_id, DocFormat kind);

// The source's folder (none for a bare file name: the current folder) joined with
// "OPEN-WITH-VANTROPE__" + stem + ".vxseal"; the stem is the file name without its last
// extension, U+FFFD for what is not UTF-8, or "document" when the path has no file name. From
// the second `number` on, "-" and the number follow the stem: the names tried when the first
// is taken.
std::filesystem::path package_path_for(const std::filesystem::path& source, std::size_t number = 1);

// How many names a package is offered before the seal gives up.
inline constexpr std::size_t kPackageNames = 1000;

// A seal on a given broker state, credential store and conversion, so that tests run it on
// their own.
class Sealer {
 public:
  Sealer(const BrokerSlot& slot, CredentialAccess credentials, ConversionOptions conversion = {})
      : slot_(slot), credentials_(std::move(credentials)), conversion_(std::move(conversion)) {}
  // The slot is kept by reference: a temporary one would be gone before its first use.
  Sealer(const BrokerSlot&& slot, CredentialAccess credentials,
         ConversionOptions conversion = {}) = delete;

  // The answer, or the one text of the first failure.
  Result<SealResult> seal_document(const SealArguments& args) const;

 private:
  const BrokerSlot& slot_;
  CredentialAccess credentials_;
  ConversionOptions conversion_;
};

// The seal on the process's broker state and the session's credential store.
Result<SealResult> seal_document(const SealArguments& args);

}  // namespace vantrope::desktop
