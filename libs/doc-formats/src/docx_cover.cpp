/*
 * Builds two small DOCX files in memory: the cover that tells the receiver how to open a sealed
 * document, and a sample contract. Each starts as a list of plain paragraphs, which
 * paragraphs_to_document_xml turns into the main document part and write_minimal_docx zips
 * together with two fixed parts. Escaping happens in the XML step alone, so the lists must hold
 * unescaped text. A failure while zipping is handed to the caller.
 */
#include "vantrope/doc-formats/docx_cover.hpp"

#include "office_package.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/seal-core/zip_archive.hpp"

namespace vantrope::formats {
namespace {

// The Override is needed because the default for "xml" would leave the main document a generic XML
// part, which word processors do not accept as a document. Part names start with "/" here, unlike
// the entry names in the archive.
constexpr std::string_view kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "</Types>";

// Readers find the main document through this relationship. Its target is relative to the package
// root and must match the entry name that write_minimal_docx uses.
constexpr std::string_view kPackageRelationships =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

constexpr std::string_view kDocumentStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:body>";
// The schema wants the body's section properties after all its paragraphs. Left empty, they leave
// page size and margins to the reading application.
constexpr std::string_view kDocumentEnd = "<w:sectPr/></w:body></w:document>";

constexpr std::string_view kCoverIdLabel = "문서 ID: ";

// An empty string gives an empty paragraph, seen as a blank line. The identifier goes in
// unescaped, as the XML step escapes it.
std::vector<std::string> cover_paragraphs(std::string_view document_id) {
  return {
      "VANTROPE 보호 문서",
      "",
      "이 파일은 전체 암호화로 봉인되어 있습니다. 원문은 이 파일 안에 존재하지 않습니다.",
      "열람 방법: 함께 받은 .vxseal 파일을 Vantrope 앱에서 열고, 발신자가 보낸 초대 코드를 "
      "입력하세요.",
      "승인된 기기에서만, 발신자가 정한 기간·횟수 안에서 원본이 열립니다. 모든 열람은 "
      "기록됩니다.",
      "",
      std::string(kCoverIdLabel) + std::string(document_id),
      "This document is sealed with full-document encryption. Open the accompanying .vxseal "
      "file with Vantrope.",
  };
}

// Every name, number, account and address below is made up.
std::vector<std::string> sample_paragraphs() {
  // Neighbouring literals are joined, so only a comma ends a paragraph; dropping one would merge
  // two paragraphs without a compile error.
  return {
      "용 역 계 약 서",
      "주식회사 누리벨데이터(대표이사 한도윤, 사업자등록번호 214-86-35017, 이하 \"갑\")와 "
      "이서연(주민등록번호 900215-2345678, 이하 \"을\")은 다음과 같이 용역계약을 체결한다.",
      "제1조(목적) 갑은 을에게 데이터 분석 플랫폼 고도화 업무를 위탁하고, 을은 이를 성실히 "
      "수행한다.",
      "제2조(계약금액) 계약금액은 총 금 48,000,000원(부가가치세 별도)으로 한다.",
      "제3조(대금 지급) 갑은 2025년 3월 31일까지 계약금액 전액을 을의 계좌(국민은행 "
      "482901-04-117352, 예금주 이서연)로 지급한다.",
      "제4조(계약기간) 계약기간은 2025년 1월 2일부터 2026년 1월 1일까지로 한다.",
      "제5조(계약해지) 갑이 대금 지급을 30일 이상 지체한 경우 을은 본 계약을 해지할 수 있다. "
      "다만 갑이 통지를 받은 날부터 14일 이내에 이를 시정한 경우에는 그러하지 아니하다.",
      "제6조(비밀유지) 을은 갑의 사전 서면 동의 없이 본 계약의 내용 및 업무 수행 중 알게 된 "
      "정보를 제3자에게 공개하거나 누설하지 아니한다.",
      "제7조(지연이자) 갑은 지급기일까지 지급하지 아니한 금액에 대하여 연 12%의 지연이자를 "
      "가산하여 지급한다.",
      "제8조(관할법원) 본 계약과 관련하여 발생한 분쟁은 서울중앙지방법원을 제1심 관할법원으로 "
      "한다.",
      "연락처: 을 휴대전화 010-2847-5931, 이메일 seoyeon.lee@example.com / 갑 담당자 박지훈 "
      "과장, 사무실 02-3456-7890",
      "2025년 1월 2일",
      "갑: 주식회사 누리벨데이터 대표이사 한도윤 (인)    을: 이서연 (인)",
  };
}

}  // namespace

std::string paragraphs_to_document_xml(const std::vector<std::string>& paragraphs) {
  std::string xml(kDocumentStart);
  for (const std::string& text : paragraphs) {
    // One paragraph with one run for each text. Without the preserve attribute, runs of spaces
    // could be lost, such as the four between the two parties in the sample's last line.
    xml += "<w:p><w:r><w:t xml:space=\"preserve\">";
    xml += escape_xml(text);
    xml += "</w:t></w:r></w:p>";
  }
  xml += kDocumentEnd;
  return xml;
}

// `document_xml` must be a complete, already escaped part, as it is stored without a check. The
// first step that fails ends the function, so no partial archive is returned.
CoreResult<Bytes> write_minimal_docx(std::string_view document_xml) {
  VX_TRY_ASSIGN(writer, ZipWriter::create());
  const ZipEntryOptions options = office::standard_entry_options();
  VX_TRY(writer.add("[Content_Types].xml", as_bytes(kContentTypes), options));
  VX_TRY(writer.add("_rels/.rels", as_bytes(kPackageRelationships), options));
  VX_TRY(writer.add("word/document.xml", to_bytes(document_xml), options));
  return writer.finish();
}

// The identifier is the only input, so nothing of the sealed document can get into the cover.
CoreResult<Bytes> build_locked_docx(std::string_view document_id) {
  return write_minimal_docx(paragraphs_to_document_xml(cover_paragraphs(document_id)));
}

CoreResult<Bytes> build_sample_docx() {
  return write_minimal_docx(paragraphs_to_document_xml(sample_paragraphs()));
}

}  // namespace vantrope::formats
