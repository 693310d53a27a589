/*
 * Runs view_sealed over a temporary data folder and compares the JSON it answers. A test seals a
 * DOCX or PDF, or supplies bytes of its own; register_document then writes the sealed part and the
 * sidecar and adds the registry entry, and view_sealed finds them again from the id through the
 * broker slot. The text shown comes from the sealed part, types and risks from the sidecar, joined
 * by token. The registry entry has to exist before a view is asked for, and the refusal test shows
 * the message for each part that is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libreoffice_docx.hpp"
#include "pdf_fixtures.hpp"
#include "registry/local_registry.hpp"
#include "sealing/selective_seal.hpp"
#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "viewer/sealed_view.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using formats::SealSpan;
using formats::pdf_fixture::PdfBuilder;
using nlohmann::json;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// An atom as the sidecar lists it. The ciphertext is not even base64: a view that tried to
// decrypt anything would fail.
core::VaultAtom atom(std::string token, std::string type, std::string risk) {
  // Token, type and risk are what the expected answers show; the other fields are fillers. The
  // token goes in without brackets, VX:0000AAAA, while the document's text holds [VX:0000AAAA].
  return {std::move(token), std::move(type), 1, std::move(risk), "?", "not base64 at all", "x"};
}

// Every file under the folder with its content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Folders get an entry with a fixed marker, so a newly made empty folder shows up as a
  // difference too. File times are not recorded: a rewrite with the same bytes goes unnoticed.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    files[e.path().string()] = e.is_regular_file() ? read_text(e.path()) : "<folder>";
  }
  return files;
}

// A data folder whose registry holds the documents the tests seal, and a broker state over it
// that names a policy server nobody serves and holds no device secret.
class SealedView : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = std::make_unique<BrokerState>();
    state->base_url = "http://127.0.0.1:9";
    state->data_dir = data_.path();
    slot_.install(std::move(state));
  }

  // Writes the sealed part and the sidecar where the seal puts them and adds the entry.
  fs::path register_document(const std::string& id, DocFormat kind, const Bytes& sealed,
                             core::VaultFile vault) {
    auto files = document_files(data_.path(), id, kind);
    // EXPECT instead of ASSERT, because ASSERT returns without a value and this function has to
    // answer a path.
    EXPECT_TRUE(files.ok()) << files.error();
    fs::create_directories(files->folder);
    write_bytes(files->sealed, sealed);
    // The vault came in by value, so one vault can be registered under several ids, as the
    // whole-document test does, and each sidecar carries its own id.
    vault.document_id = id;
    EXPECT_TRUE(core::save_vault(files->vault, vault).ok());
    LocalDoc entry{id,
                   "라벨",
                   "source." + std::string(extension(kind)),
                   path_text(files->sealed),
                   path_text(files->vault),
                   "",
                   UtcTime::from_unix(1'780'000'000),
                   vault.atoms.size(),
                   {1}};
    const auto added = add_sealed_document(data_.path(), entry);
    EXPECT_TRUE(added.ok()) << added.error();
    return files->sealed;
  }

  // seal_mode keeps its default here; the whole-document test sets it afterwards. The digest is a
  // filler of the length a sha256 digest has in hex, 64 digits.
  static core::VaultFile selective_vault(std::vector<core::VaultAtom> atoms) {
    core::VaultFile vault;
    vault.sealed_document_digest = std::string(64, '0');
    vault.created_at = "2026-05-04T09:30:00+00:00";
    vault.atoms = std::move(atoms);
    vault.digest_algorithm = "sha256";
    return vault;
  }

  // Declared before slot_, so the slot and the state in it are destroyed before the folder they
  // point to.
  TempDir data_{"vx-sealed-view"};
  BrokerSlot slot_;
};

// Four paragraphs go in and two blocks come out, since the empty and the blank one give none.
// resolved is false even for tags the sidecar knows, where compose_segments alone would answer
// true.
TEST_F(SealedView, ADocxShowsItsTagsWithTheSidecarsFactsAndNoValue) {
  std::string log;
  auto docs = testing::libreoffice_docx(
      {{{"계약 당사자: 김민수 (주민번호 900101-1234567)", "", "   ", "계약금 48,000,000원"}, ""}},
      log);
  ASSERT_FALSE(docs[0].empty()) << log;
  const Bytes& source = docs[0];
  auto text = extract_analysis_text(DocFormat::Docx, source);
  ASSERT_TRUE(text.ok()) << text.error();
  // Offsets are bytes in the extracted UTF-8 text, not in the DOCX, so they are looked up in the
  // text of the same source; the end is exclusive. find takes the first match, so a value must not
  // occur earlier inside other text.
  const auto span = [&](const std::string& value, const std::string& tag) {
    const std::size_t at = text->find(value);
    EXPECT_NE(at, std::string::npos) << value;
    return SealSpan{at, at + value.size(), tag};
  };
  // The amount's tag ends its line; the registration number's tag is unknown to the sidecar.
  auto sealed =
      seal_selective(DocFormat::Docx, source,
                     {span("김민수", "[VX:0000AAAA]"), span("900101-1234567", "[VX:0000BBBB]"),
                      span("48,000,000원", "[VX:0000CCCC]")});
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  const std::vector<std::string> values = {"김민수", "900101-1234567", "48,000,000원"};
  // Checked before the view, so that a value found in the answer later cannot be put down to an
  // incomplete seal.
  ASSERT_TRUE(residue_gate(DocFormat::Docx, *sealed, values).ok());

  // VX:0000AAAA is listed twice and the later entry wins: the answer shows name and 매우높음, not
  // person and 보통. VX:0000BBBB has no entry, so its segment lacks atom_type and risk.
  register_document(
      "doc_00000000000000a1", DocFormat::Docx, *sealed,
      selective_vault({atom("VX:0000AAAA", "person", "보통"), atom("VX:0000CCCC", "amount", "높음"),
                       atom("VX:0000AAAA", "name", "매우높음")}));
  // Taken after the registration and compared at the end: viewing must leave the data folder as it
  // was, with nothing added, changed or removed.
  const auto before = snapshot(data_.path());
  auto view = view_sealed(slot_, "doc_00000000000000a1");
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(*view, json::parse(R"json({"blocks":[
      {"segments":[{"sealed":false,"text":"계약 당사자: "},
        {"atom_type":"name","resolved":false,"risk":"매우높음","sealed":true,
         "text":"[VX:0000AAAA]","token":"VX:0000AAAA"},
        {"sealed":false,"text":" (주민번호 "},
        {"resolved":false,"sealed":true,"text":"[VX:0000BBBB]","token":"VX:0000BBBB"},
        {"sealed":false,"text":")"}],"type":"paragraph"},
      {"segments":[{"sealed":false,"text":"계약금 "},
        {"atom_type":"amount","resolved":false,"risk":"높음","sealed":true,
         "text":"[VX:0000CCCC]","token":"VX:0000CCCC"}],"type":"paragraph"}],
      "resolved":false})json"));
  // The whole dump is searched, so a value would be found under any key, not just in a segment's
  // text.
  for (const std::string& value : values) {
    EXPECT_EQ(view->dump().find(value), std::string::npos) << value;
  }
  EXPECT_EQ(snapshot(data_.path()), before);
}

TEST_F(SealedView, APdfShowsItsTagsWithoutAnyKeyOrServer) {
  PdfBuilder b;
  const auto font = b.simple_font();
  // The two texts are drawn 16 points apart, yet the extracted text joins them with a blank into
  // one line, so the answer is one block.
  b.page({"BT /F1 12 Tf 72 720 Td ([VX:0000DDDD] pays) Tj 0 -16 Td "
          "[(Account ) -40 (4929-1234-5678)] TJ ET"},
         PdfBuilder::fonts({font}), /*flate=*/true);
  const Bytes source = b.finish();
  auto text = extract_analysis_text(DocFormat::Pdf, source);
  ASSERT_TRUE(text.ok()) << text.error();
  const std::size_t at = text->find("4929-1234-5678");
  ASSERT_NE(at, std::string::npos) << *text;
  // The document already shows a tag at its very start; the seal adds one at its very end.
  auto sealed = seal_selective(DocFormat::Pdf, source, {{at, at + 14, "[VX:0000EEEE]"}});
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  ASSERT_TRUE(residue_gate(DocFormat::Pdf, *sealed, {"4929-1234-5678"}).ok());

  register_document("doc_00000000000000b2", DocFormat::Pdf, *sealed,
                    selective_vault({atom("VX:0000EEEE", "account", "매우높음")}));
  auto view = view_sealed(slot_, "doc_00000000000000b2");
  ASSERT_TRUE(view.ok()) << view.error();
  auto sealed_text = extract_analysis_text(DocFormat::Pdf, *sealed);
  ASSERT_TRUE(sealed_text.ok());
  // Pins the extracted text first, so a change in extraction fails here and not as a puzzling
  // difference in the blocks.
  ASSERT_EQ(*sealed_text, "[VX:0000DDDD] pays Account [VX:0000EEEE]");
  EXPECT_EQ(*view, json::parse(R"json({"blocks":[{"segments":[
      {"resolved":false,"sealed":true,"text":"[VX:0000DDDD]","token":"VX:0000DDDD"},
      {"sealed":false,"text":" pays Account "},
      {"atom_type":"account","resolved":false,"risk":"매우높음","sealed":true,
       "text":"[VX:0000EEEE]","token":"VX:0000EEEE"}],"type":"paragraph"}],
      "resolved":false})json"));
}

TEST_F(SealedView, AWholeDocumentSealShowsNoTextAndIsNeverParsed) {
  auto cover = formats::build_locked_docx("doc_00000000000000c3");
  ASSERT_TRUE(cover.ok());
  core::VaultFile vault = selective_vault({});
  // The mode is what sets this vault apart from the others: the answer then has no blocks, and
  // bytes that cannot be read as a DOCX cause no error.
  vault.seal_mode = "full-document";
  register_document("doc_00000000000000c3", DocFormat::Docx, *cover, vault);
  // A sealed part that is not even a DOCX: the cover is not read for a whole-document seal.
  register_document("doc_00000000000000d4", DocFormat::Docx, to_bytes("not a package"), vault);
  for (const char* id : {"doc_00000000000000c3", "doc_00000000000000d4"}) {
    auto view = view_sealed(slot_, id);
    ASSERT_TRUE(view.ok()) << id << ": " << view.error();
    EXPECT_EQ(view->dump(), R"({"blocks":[],"resolved":false})");
  }
}

TEST_F(SealedView, RefusesWithTheTextsOfEachMissingPart) {
  BrokerSlot empty;
  EXPECT_EQ(view_sealed(empty, "doc_00000000000000a1").error(),
            "브로커가 아직 초기화되지 않았습니다. 잠시 후 다시 시도하세요.");
  // No registry.json yet: the empty registry.
  EXPECT_EQ(view_sealed(slot_, "doc_00000000000000a1").error(),
            "로컬 레지스트리에 없는 문서입니다");

  const Bytes docx =
      *formats::write_minimal_docx(formats::paragraphs_to_document_xml({"이름 [VX:0000AAAA]"}));
  const fs::path sealed = register_document("doc_00000000000000e5", DocFormat::Docx, docx,
                                            selective_vault({atom("VX:0000AAAA", "p", "r")}));
  // Shown to work first, so each later refusal has one cause: the part just taken away. The
  // sidecar is put back before the sealed part is removed.
  ASSERT_TRUE(view_sealed(slot_, "doc_00000000000000e5").ok());

  // An id the registry does not hold, even when its package lies beside the data folder.
  write_bytes(data_ / "OPEN-WITH-VANTROPE__x.vxseal", "package");
  // Ids are compared exactly: the one ending in capital E5 does not match the registered e5, and
  // an empty id is refused like an unknown one.
  for (const char* id : {"doc_00000000000000ff", "doc_00000000000000E5", ""}) {
    EXPECT_EQ(view_sealed(slot_, id).error(), "로컬 레지스트리에 없는 문서입니다") << id;
  }

  const fs::path vault = sealed.parent_path() / "document.atoms";
  fs::rename(vault, data_ / "kept.atoms");
  EXPECT_EQ(view_sealed(slot_, "doc_00000000000000e5").error(),
            "형식 오류: 의미 저장소(sidecar)를 찾을 수 없습니다: " + path_text(vault) +
                " — sidecar 없이 복원은 불가능합니다(설계 §8.3)");
  fs::rename(data_ / "kept.atoms", vault);
  fs::remove(sealed);
  EXPECT_EQ(view_sealed(slot_, "doc_00000000000000e5").error(),
            "봉인 문서를 찾을 수 없습니다: " + path_text(sealed));
}

}  // namespace
}  // namespace vantrope::desktop
