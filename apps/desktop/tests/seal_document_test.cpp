// The seal command end to end in embedded mode: the real embedded policy server in this process,
// a real keyring (a private gnome-keyring, see vantrope/testing/keyring.hpp) and real LibreOffice.
// Each seal is checked from every side that keeps a part of it: the package beside the source,
// the parts and sidecar under the data folder, the registry entry, the server's record and the
// device share; and the package opened with the two shares gives back the bytes sealed.
#include "sealing/seal_document.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "conversion/office_instance.hpp"
#include "keys/device_key_share.hpp"
#include "office_processes.hpp"
#include "pdf_tag_fonts.hpp"
#include "policy_fixture.hpp"
#include "registry/local_registry.hpp"
#include "sealing/selective_seal.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/doc-formats/pdf_cover.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/document_id.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/seal-core/vault_json.hpp"
#include "vantrope/seal-core/zip_archive.hpp"
#include "vantrope/seal-view/compose.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/tools.hpp"

// Replaces gtest's own main, because the keyring service has to be in place around the run before
// any fixture stores a device share in it.
int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// Builds a real DOCX from its paragraphs. The analysis text joins them with a newline, which the
// selective test relies on when it looks for the text after a tag.
Bytes docx(const std::vector<std::string>& paragraphs) {
  return formats::write_minimal_docx(formats::paragraphs_to_document_xml(paragraphs)).value();
}

// The smallest workbook LibreOffice reads: one sheet, a text cell and a number.
Bytes xlsx(std::string_view text, int number) {
  // The common start of the namespaces and relationship types below; each part appends its own
  // tail.
  const std::string ns = "http://schemas.openxmlformats.org/";
  // A reader finds the sheet by following the parts: the root relationships name the workbook, the
  // workbook's sheet carries rId1, and the workbook's own relationships resolve rId1 to
  // sheet1.xml. The cell holds its string inline, so no shared string part is needed. The text
  // goes into the XML unescaped and must not contain markup characters.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"" + ns +
           "package/2006/content-types\"><Default Extension=\"rels\" ContentType=\"application/"
           "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
           "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
           "ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/><Override "
           "PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>"},
      {"_rels/.rels", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + ns +
                          "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" + ns +
                          "officeDocument/2006/relationships/officeDocument\" "
                          "Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" + ns +
                              "spreadsheetml/2006/main\" xmlns:r=\"" + ns +
                              "officeDocument/2006/relationships\"><sheets><sheet name=\"Sheet1\" "
                              "sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + ns +
           "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" + ns +
           "officeDocument/2006/relationships/worksheet\" "
           "Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + ns +
           "spreadsheetml/2006/main\"><sheetData><row r=\"1\"><c r=\"A1\" "
           "t=\"inlineStr\"><is><t>" +
           std::string(text) + "</t></is></c><c r=\"B1\"><v>" + std::to_string(number) +
           "</v></c></row></sheetData></worksheet>"},
  };
  // The parts are added in the order of the list, with the content types first.
  auto writer = core::ZipWriter::create().value();
  for (const auto& [name, body] : parts)
    EXPECT_TRUE(writer.add(name, to_bytes(body), core::ZipEntryOptions{}).ok());
  return writer.finish().value();
}

// Gives the names in the archive's own order, unsorted, because check_sealed also verifies that
// the manifest comes first.
std::vector<std::string> entry_names(const fs::path& package) {
  // Held in a named local so that the bytes outlive the view that the reader is opened on.
  const std::string bytes = read_text(package);
  auto reader = core::ZipReader::open(as_bytes(bytes)).value();
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i)
    names.push_back(reader.info(i).value().name);
  return names;
}

// Sorts the names, because a directory iterator gives them in no fixed order. A folder that does
// not exist gives an empty list instead of an exception, so a check for emptiness also holds for a
// folder that was never made.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What one seal must show on every side, beyond what the answer itself says.
struct Expected {
  // Doubles as the extension in the name of the sealed part, document.sealed.<format>.
  std::string format;
  std::string seal_mode;
  // In these tests "native" goes with a PDF source or a selective seal, "native-app" with
  // LibreOffice's rendition and "text-only" with one composed from the text.
  std::string render_fidelity;
  // Without a value the answer must carry no notice; in these tests only a rendition composed from
  // text has one.
  std::optional<std::string> notice_code;
  Bytes rendition;                  // the PDF sealed; empty: only checked to be a PDF
  bool text_index = false;          // a composed rendition's index travels beside it
  std::vector<std::string> values;  // the sealed values of a selective seal, in token order
};

// Gives each test a folder, an embedded server, a registered device and a filled broker slot of
// its own, so documents, packages and registry entries are counted from zero. The keyring is
// shared by the tests, which is why its entries are compared with an earlier count and not with a
// fixed number.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The final 0 keeps a value that the environment already has, so the folder can be chosen from
    // outside.
    setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
    // The folder for the sources and both working folders are made here, but data_ is not: the
    // seal has to create it, and the test of the early refusals checks that it is still absent.
    fs::create_directories(docs_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "no-converter");
    // The device is registered first because the state below is built from its identity and
    // secret, and the server checks the signature of each registration a seal sends.
    device_ = testing::register_device(*client_, server_.base_url(), "sealing device");
    auto state = testing::state_for(server_.base_url(), device_, client_);
    // Set before the install, which moves the state into the slot; from then on it is reached
    // through the slot.
    state->data_dir = data_;
    slot_.install(std::move(state));
  }

  // No converter on the search path: a DOCX or CSV is composed from its text.
  ConversionOptions without_converter() const {
    ConversionOptions o;
    o.temp_dir = dir_ / "tmp";
    // The folder exists and is empty, so the search for a converter finds nothing even on a
    // machine that has LibreOffice installed.
    o.search_path = (dir_ / "no-converter").string();
    return o;
  }
  // Leaves the search path at its default, so the installed LibreOffice is found. The temporary
  // folder still lies in the test's own directory, where leftovers can be counted.
  ConversionOptions with_libreoffice() const {
    ConversionOptions o;
    o.temp_dir = dir_ / "tmp";
    return o;
  }

  // Makes a new Sealer for each call, so what a second seal knows of the first must come from the
  // slot, the disk, the keyring or a shared LibreOffice, and not from the Sealer.
  Sealer sealer(ConversionOptions conversion) const {
    return Sealer(slot_, access_, std::move(conversion));
  }

  // The usual arguments of a seal of the whole document. The default policy allows viewing only,
  // so no encrypted original is expected; a selective test overrides the mode afterwards.
  SealArguments whole(const fs::path& path, PolicyReq policy = {true, false, false}) const {
    SealArguments a;
    a.path = path.string();
    a.policy = policy;
    a.mode = "full";
    return a;
  }

  // The name may include a subfolder, which the caller creates first. The returned path goes into
  // the arguments, and its folder is where the package must appear.
  fs::path write_source(const std::string& name, ByteView bytes) const {
    write_bytes(docs_ / name, bytes);
    return docs_ / name;
  }

  // Checks the seal from every side and opens it with the two shares.
  void check_sealed(const SealResult& r, const SealArguments& args, ByteView source,
                    const Expected& e) {
    SCOPED_TRACE(r.document_id);
    // Checked first and as an assertion, since the id builds the folder names and look-ups below.
    // An assertion leaves only this helper, so the calling test goes on after it.
    ASSERT_TRUE(core::is_document_id(r.document_id)) << r.document_id;
    EXPECT_EQ(r.format, e.format);
    EXPECT_EQ(r.seal_mode, e.seal_mode);
    EXPECT_EQ(r.render_fidelity, e.render_fidelity);
    EXPECT_EQ(r.conversion_notice_code, e.notice_code);
    // The answer when the keyring took the share. A seal whose share went to a file answers "file"
    // and cannot be checked with this helper.
    EXPECT_EQ(r.device_key_store, "credential-manager");
    const fs::path source_path(args.path);
    // The package beside the source under its name, or a numbered one when that was taken.
    const fs::path package(r.package_path);
    EXPECT_EQ(package.parent_path(), source_path.parent_path());
    {
      // For plan.docx the stem is 24 bytes long, 20 for the prefix and 4 for the name.
      // OPEN-WITH-VANTROPE__plan-2.vxseal has 33 bytes, so 33 - 24 - 7 leaves the two bytes "-2"
      // as the number.
      const std::string stem = "OPEN-WITH-VANTROPE__" + source_path.stem().string();
      std::string name = package.filename().string();
      ASSERT_TRUE(name.starts_with(stem) && name.ends_with(".vxseal")) << name;
      const std::string number = name.substr(stem.size(), name.size() - stem.size() - 7);
      // The first package has no number; a later one has a dash and digits without a leading zero.
      EXPECT_TRUE(number.empty() || (number.size() >= 2 && number[0] == '-' && number[1] != '0' &&
                                     number.find_first_not_of("0123456789", 1) == number.npos))
          << name;
    }
    // Nothing but the source and the package beside it: no temporary file stays.
    for (const std::string& name : folder_names(source_path.parent_path()))
      EXPECT_TRUE(name == source_path.filename() || name.ends_with(".vxseal")) << name;
    // Sealing reads the source and must leave it byte for byte as it was.
    EXPECT_EQ(read_text(source_path), std::string(as_text(source)));

    // The package: its three entries in order, the manifest, and the parts it carries.
    EXPECT_EQ(entry_names(package),
              (std::vector<std::string>{"manifest.json", "document.sealed." + e.format,
                                        "document.atoms"}));
    const core::SealedPackage p = core::read_package(package).value();
    const fs::path folder = data_ / "packages" / r.document_id;
    // The data folder keeps the two parts only; the manifest exists just in the package.
    EXPECT_EQ(folder_names(folder),
              (std::vector<std::string>{"document.atoms", "document.sealed." + e.format}));
    // The parts were written twice, into the package and under the data folder, and both copies
    // must be the same bytes.
    EXPECT_EQ(as_text(p.sealed_document), read_text(folder / ("document.sealed." + e.format)));
    EXPECT_EQ(as_text(p.atoms), read_text(folder / "document.atoms"));
    // The sidecar is JSON in both modes. A whole seal puts its encrypted documents there, a
    // selective one its atoms.
    const core::VaultFile vault = core::vault_from_json(as_text(p.atoms)).value();
    EXPECT_EQ(p.manifest.document_id, r.document_id);
    EXPECT_EQ(p.manifest.label, r.label);
    // Only the file's name goes into the manifest, not the folder it was sealed in.
    EXPECT_EQ(p.manifest.original_file_name, source_path.filename().string());
    EXPECT_EQ(p.manifest.original_extension, e.format);
    // Compared with the configured cloud address, not with the base address of the embedded server
    // that takes the registration here.
    EXPECT_EQ(p.manifest.policy_server_url, cloud_base_url());
    // The manifest and the sidecar share one time stamp, written in UTC with a numeric offset
    // rather than a Z.
    EXPECT_EQ(p.manifest.created_at, vault.created_at);
    EXPECT_TRUE(vault.created_at.ends_with("+00:00")) << vault.created_at;
    EXPECT_EQ(p.manifest.seal_mode, e.seal_mode);
    // The digest covers the document that is shipped, the cover or the tagged copy, and not the
    // source. The answer, the manifest, the sidecar and the server's record must agree on it, and
    // decryption takes it as an input.
    EXPECT_EQ(p.manifest.sealed_document_digest, r.digest);
    EXPECT_EQ(core::sha256_hex(p.sealed_document), r.digest);

    // The sidecar's members.
    EXPECT_EQ(vault.schema, 2u);
    EXPECT_EQ(vault.document_id, r.document_id);
    EXPECT_EQ(vault.sealed_document_digest, r.digest);
    EXPECT_EQ(vault.digest_algorithm, "sha256");
    EXPECT_EQ(vault.seal_mode, e.seal_mode);
    EXPECT_EQ(vault.render_fidelity, e.render_fidelity);
    // Splits the remaining checks: a whole seal has an encrypted rendition and no atoms, a
    // selective seal has atoms and no rendition.
    const bool whole_document = e.seal_mode == "full-document";
    EXPECT_EQ(vault.encrypted_document.has_value(), whole_document);
    // The source itself travels along only in a whole seal whose policy allows native editing.
    EXPECT_EQ(vault.encrypted_original.has_value(),
              whole_document && args.policy.native_edit_allowed);
    EXPECT_EQ(vault.encrypted_text_index.has_value(), e.text_index);
    EXPECT_EQ(vault.atoms.size(), e.values.size());
    // A whole seal answers a count of one although its sidecar lists no atoms; a selective seal
    // counts its values.
    EXPECT_EQ(r.atom_count, whole_document ? 1u : e.values.size());

    // The device share is the package share, and the keyring holds it.
    const Bytes package_share = base64_decode(vault.package_key_share_b64).value();
    EXPECT_EQ(package_share.size(), 32u);
    // Reads the share back through a new DeviceKeyShares, so the value has to come from where the
    // seal stored it.
    EXPECT_EQ(DeviceKeyShares(access_, slot_).load_device_key_share(r.document_id).value(),
              package_share);

    // The registry entry.
    const LocalDoc entry = find_local_doc(data_, r.document_id).value();
    EXPECT_EQ(entry.label, r.label);
    EXPECT_EQ(entry.file_name, source_path.filename().string());
    // The registry points at the parts under the data folder, while package_path repeats the
    // answer as it stands, even when that is relative.
    EXPECT_EQ(entry.sealed_path, (folder / ("document.sealed." + e.format)).string());
    EXPECT_EQ(entry.vault_path, (folder / "document.atoms").string());
    EXPECT_EQ(entry.package_path, r.package_path);
    EXPECT_EQ(entry.atom_count, r.atom_count);
    EXPECT_EQ(entry.groups, r.groups);

    // The server's record, its policy fixed as the seal registers every policy.
    std::string server_share_b64;
    {
      // The store lives only inside this block, so it is released before the lease request makes
      // the server work on the same state. The share's text is copied out for the comparison
      // below.
      policy::SavedStore store(server_.state());
      // An assertion, because the look-up on the next line would throw for an id the server does
      // not know.
      ASSERT_TRUE(store->documents.contains(r.document_id));
      const policy::DocRec& doc = store->documents.at(r.document_id);
      EXPECT_EQ(doc.label, r.label);
      EXPECT_EQ(doc.sealed_document_digest, r.digest);
      EXPECT_EQ(doc.state, "LOCKED");
      EXPECT_EQ(doc.groups, r.groups);
      // The owner is the device whose identity the slot's state carries.
      EXPECT_EQ(doc.owner_device, device_.id);
      EXPECT_EQ(doc.policy.human_view_allowed, args.policy.human_view_allowed);
      EXPECT_EQ(doc.policy.native_edit_allowed, args.policy.native_edit_allowed);
      EXPECT_EQ(doc.policy.capture_guard, args.policy.capture_guard);
      EXPECT_EQ(doc.policy.lease_seconds, 300);
      EXPECT_FALSE(doc.policy.ai_allowed);
      EXPECT_TRUE(doc.policy.progressive_disclosure);
      server_share_b64 = doc.k_policy_b64.value_or("");
    }

    // The document key from the two shares: the server's, as a lease hands it to this device,
    // and the package's.
    auto state = slot_.get().value();
    // Goes through the same signed request path as the program and not through the server's state,
    // so the share arrives wrapped for this device.
    const auto lease = policy_post(*state, "/v1/documents/" + r.document_id + "/leases",
                                   {{"purpose", "human_view"}});
    ASSERT_TRUE(lease.ok()) << lease.error();
    // Unwrapping the server's share takes the lease id and the device secret; the result is then
    // joined with the package share into the document key.
    const auto key = combine_with_server_share(
        package_share, (*lease)["lease"]["lease_id"].get<std::string>(),
        (*lease)["wrapped_k_policy_b64"].get<std::string>(), device_.secret);
    ASSERT_TRUE(key.ok()) << key.error();
    const Bytes server_share = base64_decode(server_share_b64).value();
    // The key is the XOR of the two shares, byte by byte: 0x5A and 0x0F would give 0x55. One share
    // alone therefore says nothing about the key.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*key)[i], package_share[i] ^ server_share[i]);

    if (whole_document) {
      const auto pdf =
          core::decrypt_document(*key, r.document_id, r.digest, *vault.encrypted_document);
      ASSERT_TRUE(pdf.ok()) << pdf.error();
      EXPECT_EQ(vault.encrypted_document->media_type, "application/pdf");
      // Kept for the caller, which may look for the document's text in the rendition after this
      // helper returns.
      rendition_.assign(pdf->begin(), pdf->end());
      // A PDF source is its own rendition and must come back exactly. The bytes of a converted or
      // composed PDF are not fixed, so there only the header is compared.
      if (!e.rendition.empty()) {
        EXPECT_TRUE(Bytes(pdf->begin(), pdf->end()) == e.rendition);
      } else {
        EXPECT_EQ(std::string(pdf->begin(), pdf->begin() + 5), "%PDF-");
      }
      // Where the source travels along, it must decrypt to exactly the bytes given and carry the
      // media type of its own format, not that of the rendition.
      if (vault.encrypted_original) {
        const auto original =
            core::decrypt_document(*key, r.document_id, r.digest, *vault.encrypted_original);
        ASSERT_TRUE(original.ok());
        EXPECT_TRUE(Bytes(original->begin(), original->end()) ==
                    Bytes(source.begin(), source.end()));
        EXPECT_EQ(vault.encrypted_original->media_type,
                  media_type(document_format(args.path).value()));
      }
      if (vault.encrypted_text_index) {
        const auto index =
            core::decrypt_document(*key, r.document_id, r.digest, *vault.encrypted_text_index);
        ASSERT_TRUE(index.ok());
        EXPECT_EQ(vault.encrypted_text_index->media_type, "application/x-vantrope-text-index");
        // Decrypting is not enough: the index must also parse into at least one line, or a viewer
        // would have no text for the composed pages.
        const auto lines = view::parse_composed_lines(std::string(index->begin(), index->end()));
        ASSERT_TRUE(lines.ok()) << lines.error();
        EXPECT_FALSE(lines->empty());
      }
    } else {
      // Each value back from its atom, bound to the place of its tag in the sealed text.
      const std::string sealed_text =
          extract_analysis_text(document_format(args.path).value(), p.sealed_document).value();
      // Atoms are stored in token order, which follows the order of the spans in the text, so the
      // expected values are matched by index.
      for (std::size_t i = 0; i < vault.atoms.size(); ++i) {
        const core::VaultAtom& atom = vault.atoms[i];
        const auto value = core::decrypt_atom(*key, r.document_id, r.digest, atom);
        ASSERT_TRUE(value.ok()) << value.error();
        EXPECT_EQ(std::string(value->begin(), value->end()), e.values[i]);
        // A token such as VX:00000000 stands in the text between square brackets.
        const std::size_t at = sealed_text.find("[" + atom.token + "]");
        ASSERT_NE(at, std::string::npos) << atom.token;
        // Computed again from the place where the tag was found, so a tag that had moved, or a
        // binding made from the offset in the source, would not match.
        EXPECT_EQ(atom.location_binding, core::location_binding(r.document_id, atom.token, at));
        // The value must be gone from the readable text, not merely have a tag beside it.
        EXPECT_EQ(sealed_text.find(e.values[i]), std::string::npos) << e.values[i];
      }
    }
  }

  Bytes rendition_;  // the rendition that check_sealed decrypted last
  // The order of the members matters: docs_ and data_ are built from dir_, and access_ from
  // store_, so each must be declared after what it uses.
  TempDir dir_{"vx-seal"};
  fs::path docs_ = dir_ / "docs";
  fs::path data_ = dir_ / "data";
  testing::EmbeddedServer server_;
  // One client serves both the device's registration and the state installed in the slot.
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
  testing::RegisteredDevice device_;
  BrokerSlot slot_;
  std::shared_ptr<SecretServiceStore> store_ = std::make_shared<SecretServiceStore>();
  CredentialAccess access_{store_};
};

// Allows everything, so the sidecar holds the PDF twice, once as the rendition and once as the
// original for native editing.
TEST_F(SealTest, PdfIsSealedWholeWithItsBytesAsTheRendition) {
  const Bytes pdf = formats::build_sample_pdf().value();
  const fs::path path = write_source("agreement.pdf", pdf);
  SealArguments args = whole(path, {true, true, true});
  args.label = "Agreement";
  const auto r = sealer(without_converter()).seal_document(args);
  ASSERT_TRUE(r.ok()) << r.error();
  check_sealed(*r, args, pdf, {"pdf", "full-document", "native", std::nullopt, pdf, false, {}});
  EXPECT_EQ(r->label, "Agreement");
  // A whole seal states a reason even when nothing went wrong; only a seal that stayed selective
  // has none.
  EXPECT_EQ(r->fallback_reason, "pdf full-document encryption");
  EXPECT_TRUE(r->groups.empty());
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_TRUE(r->invitation.is_null());
  // The cover PDF stands in for the document.
  const core::SealedPackage p = core::read_package(r->package_path).value();
  // The cover can be built again from the id alone and compared byte for byte.
  EXPECT_EQ(p.sealed_document, formats::build_locked_pdf(r->document_id).value());
}

TEST_F(SealTest, DocxWithSelectedSpansKeepsTheRestReadable) {
  const Bytes source = docx({"계약 상대방: 홍길동", "계좌 110-234-567890 으로 지급", "끝"});
  // Offsets count bytes of the extracted text, not of the DOCX archive, so they are taken from the
  // same extraction that the seal performs.
  const std::string analysis = extract_analysis_text(DocFormat::Docx, source).value();
  // Builds a span from the first place of the text. The end is the start plus the size in UTF-8
  // bytes, nine for the three Korean syllables of the name.
  const auto select = [&](const std::string& text, const char* risk) {
    const std::size_t at = analysis.find(text);
    EXPECT_NE(at, std::string::npos);
    return Selection{at, at + text.size(), text, "custom", risk};
  };
  const fs::path path = write_source("contract.docx", source);
  SealArguments args = whole(path, {true, false, false});
  args.mode = "selective";
  // Given out of order: the tokens follow the order of the spans in the text.
  args.selections = {select("110-234-567890", "매우높음"), select("홍길동", "높음")};
  // An empty share request asks for an invitation with the default limits; leaving the share unset
  // would ask for none.
  args.share = ShareReq{};
  const auto r = sealer(without_converter()).seal_document(args);
  ASSERT_TRUE(r.ok()) << r.error();
  // The expected values stand in the order of the text, the name before the account number, the
  // reverse of how they were selected.
  check_sealed(
      *r, args, source,
      {"docx", "selective", "native", std::nullopt, {}, false, {"홍길동", "110-234-567890"}});
  // The groups follow from the risks of the selections and come sorted, whatever order the
  // selections had.
  EXPECT_EQ(r->groups, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(r->fallback_reason, std::nullopt);
  EXPECT_TRUE(r->warnings.empty());
  // Without a label the answer uses a default made of eight characters of the id, taken after the
  // four of "doc_".
  EXPECT_EQ(r->label, "문서 " + r->document_id.substr(4, 8));
  // The embedded server has no invitations: the answer carries the failure, the seal stands.
  ASSERT_TRUE(r->invitation.is_object());
  ASSERT_TRUE(r->invitation.contains("error")) << r->invitation.dump();
  EXPECT_EQ(r->invitation.size(), 1u);
  EXPECT_TRUE(r->invitation["error"].is_string());
  // The sealed DOCX keeps its other text.
  const core::SealedPackage p = core::read_package(r->package_path).value();
  const std::string text = extract_analysis_text(DocFormat::Docx, p.sealed_document).value();
  // The words around each value must stay readable, with the tag exactly where the value stood.
  EXPECT_NE(text.find("계약 상대방: [VX:"), std::string::npos) << text;
  EXPECT_NE(text.find("] 으로 지급\n끝"), std::string::npos) << text;
}

// A CSV has no cover document and no selective form, so a short lock text is shipped and the
// content travels only encrypted.
TEST_F(SealTest, CsvWithoutConverterIsComposedFromItsText) {
  const std::string csv = "name,amount\nAlice,4242\nBob,17\n";
  const fs::path path = write_source("ledger.csv", as_bytes(csv));
  SealArguments args = whole(path, {true, true, false});
  // Selections and "selective" mean nothing for a CSV: they are dropped unread.
  args.mode = "selective";
  // The span ends at 99 in a file of 30 bytes and its text occurs nowhere, so a seal that checked
  // it would refuse it as stale.
  args.selections = {{0, 99, "not in the text", "t", "매우높음"}};
  // A label of spaces alone counts as none and gets the default, whereas spaces around other text
  // are kept.
  args.label = "   ";
  const auto r = sealer(without_converter()).seal_document(args);
  ASSERT_TRUE(r.ok()) << r.error();
  // The composed rendition brings a text index with it, and the notice code tells the page that
  // only the text was carried over.
  check_sealed(*r, args, as_bytes(csv),
               {"csv", "full-document", "text-only", "conversion.textOnly", {}, true, {}});
  // The dropped selection carried a risk, but it adds no group.
  EXPECT_TRUE(r->groups.empty());
  EXPECT_EQ(r->label, "문서 " + r->document_id.substr(4, 8));
  const core::SealedPackage p = core::read_package(r->package_path).value();
  EXPECT_EQ(as_text(p.sealed_document),
            "VANTROPE-LOCKED\nDOCUMENT=" + r->document_id + "\nFORMAT=csv\n");
}

TEST_F(SealTest, XlsxIsRenderedByLibreOffice) {
  const Bytes book = xlsx("Budget", 4242);
  const fs::path path = write_source("budget.xlsx", book);
  // Native editing is allowed, so the workbook itself must also come back from the sidecar.
  const SealArguments args = whole(path, {true, true, false});
  const auto r = sealer(with_libreoffice()).seal_document(args);
  ASSERT_TRUE(r.ok()) << r.error();
  check_sealed(*r, args, book,
               {"xlsx", "full-document", "native-app", std::nullopt, {}, false, {}});
  // The rendition shows the workbook's cells.
  const std::string text = vantrope::testing::pdftotext(rendition_);
  EXPECT_NE(text.find("Budget"), std::string::npos) << text;
  EXPECT_NE(text.find("4242"), std::string::npos) << text;
  const core::SealedPackage p = core::read_package(r->package_path).value();
  EXPECT_EQ(as_text(p.sealed_document),
            "VANTROPE-LOCKED\nDOCUMENT=" + r->document_id + "\nFORMAT=xlsx\n");
  // The conversion leaves nothing behind in its temporary folder.
  EXPECT_TRUE(folder_names(dir_ / "tmp").empty());
}

// The program's seals share one LibreOffice kept running; killed between two seals, it is
// started anew for the second.
TEST_F(SealTest, AKeptLibreOfficeKilledBetweenTwoSealsIsStartedAnew) {
  OfficeInstance office(dir_ / "office");
  ConversionOptions kept = with_libreoffice();
  // The options carry a pointer, so both Sealers made from copies of them use this one instance,
  // which has to outlive them.
  kept.office = &office;
  const Bytes book = xlsx("Budget", 4242);
  const SealArguments args = whole(write_source("budget.xlsx", book));
  const auto first = sealer(kept).seal_document(args);
  ASSERT_TRUE(first.ok()) << first.error();
  check_sealed(*first, args, book,
               {"xlsx", "full-document", "native-app", std::nullopt, {}, false, {}});
  // The group still exists after the seal, because the instance is kept running between
  // conversions.
  const auto group = office.process_group();
  ASSERT_TRUE(group);
  const auto lo = testing::office_process(*group);
  ASSERT_TRUE(lo);

  // SIGKILL cannot be caught, so LibreOffice gets no chance to shut down in order or to tell
  // anyone that it ends.
  ASSERT_EQ(::kill(*lo, SIGKILL), 0);
  // Waits until the process is really gone; otherwise the second seal could still reach the dying
  // one and the test would not show a restart.
  ASSERT_TRUE(testing::process_gone_within(*lo, 30s));
  const auto second = sealer(kept).seal_document(args);
  ASSERT_TRUE(second.ok()) << second.error();
  // The source is the same file, so this package takes the next number; the helper accepts both
  // forms of the name.
  check_sealed(*second, args, book,
               {"xlsx", "full-document", "native-app", std::nullopt, {}, false, {}});
  EXPECT_NE(vantrope::testing::pdftotext(rendition_).find("4242"), std::string::npos);
  const auto regroup = office.process_group();
  ASSERT_TRUE(regroup);
  // A different process group shows that LibreOffice was started again and that the old group was
  // not reused.
  EXPECT_NE(regroup, group);
  EXPECT_TRUE(testing::office_process(*regroup));
  EXPECT_TRUE(folder_names(dir_ / "tmp").empty());
}

TEST_F(SealTest, ModeOtherThanSelectiveSealsTheDocxWholeUnderItsCover) {
  const Bytes source = docx({"Quarterly plan", "Nothing here is chosen"});
  const fs::path path = write_source("plan.docx", source);
  // The mode is compared exactly: a capital letter or a leading space already makes it something
  // other than "selective".
  for (const char* mode : {"Selective", " selective", "full"}) {
    SCOPED_TRACE(mode);
    SealArguments args = whole(path, {true, true, false});
    args.mode = mode;
    // This selection matches the text, bytes 0 to 9 being "Quarterly", so it is ignored because of
    // the mode and not because it is stale. The groups stay empty for the same reason.
    args.selections = {{0, 9, "Quarterly", "custom", "높음"}};
    const auto r = sealer(without_converter()).seal_document(args);
    ASSERT_TRUE(r.ok()) << r.error();
    check_sealed(*r, args, source,
                 {"docx", "full-document", "text-only", "conversion.textOnly", {}, true, {}});
    EXPECT_TRUE(r->groups.empty());
    EXPECT_EQ(r->fallback_reason, "docx full-document encryption");
    const core::SealedPackage p = core::read_package(r->package_path).value();
    // A DOCX sealed whole is shipped as a locked DOCX built from the id, so every one of the three
    // seals has a different cover.
    EXPECT_EQ(p.sealed_document, formats::build_locked_docx(r->document_id).value());
  }
  // Three seals of one source: three parts folders, and three packages beside it, each under
  // a name of its own.
  EXPECT_EQ(folder_names(data_ / "packages").size(), 3u);
  // The names are sorted by byte, and a dash comes before a dot, so the numbered packages precede
  // the first one.
  EXPECT_EQ(folder_names(docs_),
            (std::vector<std::string>{"OPEN-WITH-VANTROPE__plan-2.vxseal",
                                      "OPEN-WITH-VANTROPE__plan-3.vxseal",
                                      "OPEN-WITH-VANTROPE__plan.vxseal", "plan.docx"}));
  // The registry gains an entry for each seal and does not replace the one of the same source.
  EXPECT_EQ(load_registry(data_).size(), 3u);
}

TEST_F(SealTest, SelectivePdfWhoseSpansCannotBeWrittenFallsBackToTheCover) {
  const Bytes pdf = formats::build_sample_pdf().value();
  const std::string analysis = extract_analysis_text(DocFormat::Pdf, pdf).value();
  // The name is 13 bytes long with its surname at offset 7, and the number is 11 bytes long; the
  // spans below are built from these lengths.
  const std::size_t name = analysis.find("Olivia Brandt");
  const std::size_t ssn = analysis.find("514-27-8390");
  ASSERT_NE(name, std::string::npos);
  ASSERT_NE(ssn, std::string::npos);
  const fs::path path = write_source("agreement.pdf", pdf);
  SealArguments args = whole(path);
  args.mode = "selective";
  // The first two overlap, which no span replacement can write.
  args.selections = {{name, name + 13, "Olivia Brandt", "person", "높음"},
                     {name + 7, name + 13, "Brandt", "person", "높음"},
                     {ssn, ssn + 11, "514-27-8390", "ssn", "매우높음"}};
  const auto r = sealer(without_converter()).seal_document(args);
  ASSERT_TRUE(r.ok()) << r.error();
  // Makes the same three replacements directly, with tokens numbered in the order of the spans, to
  // learn the error text that the seal must pass on as its reason.
  const auto direct = seal_selective(DocFormat::Pdf, pdf,
                                     {{name, name + 13, "[VX:00000000]"},
                                      {name + 7, name + 13, "[VX:00000001]"},
                                      {ssn, ssn + 11, "[VX:00000002]"}});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(r->fallback_reason, direct.error());
  check_sealed(*r, args, pdf, {"pdf", "full-document", "native", std::nullopt, pdf, false, {}});
  // The groups still follow the selections although the document was sealed whole, unlike with
  // another mode, where the selections are not read. Three selections with two different risks
  // give each group once.
  EXPECT_EQ(r->groups, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(core::read_package(r->package_path).value().sealed_document,
            formats::build_locked_pdf(r->document_id).value());
}

// Ghostscript embeds a subset of each font with the glyphs of the text shown: a tag written in
// it would show as placeholder glyphs, so the seal falls back to the whole document.
TEST_F(SealTest, SelectivePdfInASubsetFontWithoutTheTagsCharactersFallsBackToTheCover) {
  std::string log;
  // The text shown has no bracket, colon or digit, so the subset lacks glyphs that a tag needs.
  const auto made =
      vantrope::testing::ghostscript_pdf("NimbusSans-Regular", {"Contract for Alice Example"}, log);
  // An empty result means that Ghostscript made no PDF; its output is printed to explain why.
  ASSERT_FALSE(made.empty()) << log;
  const Bytes pdf(made.begin(), made.end());
  const std::string analysis = extract_analysis_text(DocFormat::Pdf, pdf).value();
  const std::size_t name = analysis.find("Alice Example");
  ASSERT_NE(name, std::string::npos) << analysis;
  const fs::path path = write_source("contract.pdf", pdf);
  SealArguments args = whole(path);
  args.mode = "selective";
  // The value has 13 characters, as many as a tag like [VX:00000000], so its length is not what
  // stops the replacement.
  args.selections = {{name, name + 13, "Alice Example", "person", "높음"}};
  const auto r = sealer(without_converter()).seal_document(args);
  ASSERT_TRUE(r.ok()) << r.error();
  // The user reads this text, so it is compared in full: it advises saving the source as DOCX and
  // sealing that.
  EXPECT_EQ(r->fallback_reason,
            "형식 오류: 이 PDF는 의미 분석은 가능하지만 글꼴 구조상 안전한 선택적 봉인을 지원하지 "
            "않습니다. "
            "원본을 DOCX로 저장한 뒤 봉인해 주세요.");
  check_sealed(*r, args, pdf, {"pdf", "full-document", "native", std::nullopt, pdf, false, {}});
}

// A tag is written only in a font that shows it as itself; every other PDF is sealed whole
// under the cover, and one whose font draws the tag stays selective.
TEST_F(SealTest, SelectivePdfWhoseFontWouldShowTheTagWronglyFallsBackToTheCover) {
  namespace fixture = formats::pdf_fixture;
  for (const fixture::TagFontCase& c : fixture::tag_font_cases()) {
    const std::string name = c.name;
    // Of the fonts that do show the tag, a single case is sealed here, enough to see that a seal
    // can stay selective; the others are skipped to keep the test to the fallbacks.
    if (c.reads_tag && name != "GraphicsStateFontSubsetWithTheTag") continue;
    SCOPED_TRACE(name);
    const Bytes pdf = c.make();
    const std::string analysis = extract_analysis_text(DocFormat::Pdf, pdf).value();
    const std::size_t at = analysis.find(fixture::kTagFontValue);
    ASSERT_NE(at, std::string::npos) << analysis;
    // A folder for each case, since every source has the same name: the packages then need no
    // numbers, and check_sealed finds nothing from another case beside the source.
    fs::create_directories(docs_ / name);
    const fs::path path = write_source(name + "/contract.pdf", pdf);
    SealArguments args = whole(path);
    args.mode = "selective";
    args.selections = {
        {at, at + fixture::kTagFontValue.size(), fixture::kTagFontValue, "person", "높음"}};
    const auto r = sealer(without_converter()).seal_document(args);
    ASSERT_TRUE(r.ok()) << r.error();
    // The font draws the tag, so there is no reason to fall back, and the value has to come back
    // from its atom.
    if (c.reads_tag) {
      EXPECT_EQ(r->fallback_reason, std::nullopt);
      check_sealed(
          *r, args, pdf,
          {"pdf", "selective", "native", std::nullopt, {}, false, {fixture::kTagFontValue}});
      continue;
    }
    EXPECT_EQ(r->fallback_reason,
              "형식 오류: 이 PDF는 의미 분석은 가능하지만 글꼴 구조상 안전한 선택적 봉인을 "
              "지원하지 않습니다. 원본을 DOCX로 저장한 뒤 봉인해 주세요.");
    check_sealed(*r, args, pdf, {"pdf", "full-document", "native", std::nullopt, pdf, false, {}});
    // The whole PDF travels encrypted, and what is shipped in the open is only the cover.
    EXPECT_EQ(core::read_package(r->package_path).value().sealed_document,
              formats::build_locked_pdf(r->document_id).value());
  }
}

TEST_F(SealTest, ABareFileNamePutsThePackageInTheCurrentFolder) {
  const Bytes pdf = formats::build_sample_pdf().value();
  write_source("bare.pdf", pdf);
  // The current folder belongs to the whole process. It is put back right after the seal and
  // before any assertion can leave the test, or the later tests would run in the wrong folder.
  const fs::path before = fs::current_path();
  fs::current_path(docs_);
  const auto r = sealer(without_converter()).seal_document(whole("bare.pdf"));
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.error();
  // The package path stays as relative as the source's path was; no folder is added to it.
  EXPECT_EQ(r->package_path, "OPEN-WITH-VANTROPE__bare.vxseal");
  EXPECT_TRUE(fs::exists(docs_ / "OPEN-WITH-VANTROPE__bare.vxseal"));
  EXPECT_EQ(find_local_doc(data_, r->document_id).value().file_name, "bare.pdf");
}

// A package name of the longest a file name may be (about 75 Korean characters and the PDF's
// extension) is written whole: its temporary file beside it takes a shorter name.
TEST_F(SealTest, ASourceWhoseNameMakesThePackagesNameTheLongestIsSealed) {
  const Bytes pdf = formats::build_sample_pdf().value();
  // The prefix takes 20 bytes, each syllable 3 and the extension 7: 71 syllables give 240 bytes,
  // 75 give 252 and 76 give exactly 255, the limit. A temporary name made by adding to the
  // package's name would go past it.
  for (const int characters : {71, 75, 76}) {
    SCOPED_TRACE(characters);
    std::string stem;
    for (int i = 0; i < characters; ++i) stem += "계";
    const fs::path path = write_source(stem + ".pdf", pdf);
    const std::string package_name = "OPEN-WITH-VANTROPE__" + stem + ".vxseal";
    ASSERT_LE(package_name.size(), 255u);
    const auto r = sealer(without_converter()).seal_document(whole(path));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->package_path, (docs_ / package_name).string());
    // The full listing also shows that no temporary file with a shortened name was left behind.
    EXPECT_EQ(folder_names(docs_), (std::vector<std::string>{package_name, stem + ".pdf"}));
    check_sealed(*r, whole(path), pdf,
                 {"pdf", "full-document", "native", std::nullopt, pdf, false, {}});
    // Both files go, so that the listing for the next length holds only its own pair.
    fs::remove(path);
    fs::remove(r->package_path);
  }
}

// Each seal of one source is a document of its own, and so is its package: a later seal keeps
// every earlier package, and any other file that holds the name, and takes the next free name.
TEST_F(SealTest, SealingTheSameFileAgainKeepsEveryEarlierPackage) {
  const Bytes pdf = formats::build_sample_pdf().value();
  // The stem itself ends in "-2", which must be taken as part of the name and not as the number of
  // an earlier package.
  const fs::path path = write_source("src-2.pdf", pdf);
  // Not a package, but the user's own file under the third name.
  write_bytes(docs_ / "OPEN-WITH-VANTROPE__src-2-3.vxseal", std::string_view("mine"));
  std::vector<SealResult> seals;
  std::vector<std::string> packages;
  // The four seals take no number, then 2, then 4 because 3 is held by the user's file, then 5.
  // Each package is read at once, to be compared after the later seals.
  for (int i = 0; i < 4; ++i) {
    const auto r = sealer(without_converter()).seal_document(whole(path));
    ASSERT_TRUE(r.ok()) << r.error();
    seals.push_back(*r);
    packages.push_back(read_text(r->package_path));
  }
  const std::vector<std::string> names = {
      "OPEN-WITH-VANTROPE__src-2.vxseal", "OPEN-WITH-VANTROPE__src-2-2.vxseal",
      "OPEN-WITH-VANTROPE__src-2-4.vxseal", "OPEN-WITH-VANTROPE__src-2-5.vxseal"};
  for (std::size_t i = 0; i < seals.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const SealResult& r = seals[i];
    EXPECT_EQ(r.package_path, (docs_ / names[i]).string());
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two binary
    // packages.
    EXPECT_TRUE(read_text(r.package_path) == packages[i]) << "the package was replaced";
    EXPECT_EQ(core::read_package(r.package_path).value().manifest.document_id, r.document_id);
    EXPECT_EQ(find_local_doc(data_, r.document_id).value().package_path, r.package_path);
  }
  EXPECT_EQ(read_text(docs_ / "OPEN-WITH-VANTROPE__src-2-3.vxseal"), "mine");
  // Six files: the source, the user's own file and four packages.
  EXPECT_EQ(folder_names(docs_).size(), 6u);
  // The first seal opens as it did.
  check_sealed(seals[0], whole(path), pdf,
               {"pdf", "full-document", "native", std::nullopt, pdf, false, {}});
}

TEST(PackageNames, StemOfTheFileNameInItsFolder) {
  EXPECT_EQ(package_path_for("/d/budget.xlsx"), "/d/OPEN-WITH-VANTROPE__budget.vxseal");
  EXPECT_EQ(package_path_for("budget.xlsx"), "OPEN-WITH-VANTROPE__budget.vxseal");
  // Only the last extension is cut off; earlier dots belong to the stem.
  EXPECT_EQ(package_path_for("/d/archive.tar.pdf"), "/d/OPEN-WITH-VANTROPE__archive.tar.vxseal");
  // A name that is only a leading dot and letters has no extension, so all of it is the stem.
  EXPECT_EQ(package_path_for("/d/.pdf"), "/d/OPEN-WITH-VANTROPE__.pdf.vxseal");
  EXPECT_EQ(package_path_for("/d/계약서.docx"), "/d/OPEN-WITH-VANTROPE__계약서.vxseal");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, whose three bytes are
  // written out here.
  EXPECT_EQ(package_path_for("/d/bad\xff.pdf"), "/d/OPEN-WITH-VANTROPE__bad\xEF\xBF\xBD.vxseal");
  // A path that ends in ".." names no file, so a fixed stem is used.
  EXPECT_EQ(package_path_for("/d/.."), "/d/OPEN-WITH-VANTROPE__document.vxseal");
  // Number 1 gives the plain name, so the first numbered package is 2.
  EXPECT_EQ(package_path_for("/d/budget.xlsx", 1), "/d/OPEN-WITH-VANTROPE__budget.vxseal");
  EXPECT_EQ(package_path_for("/d/budget.xlsx", 2), "/d/OPEN-WITH-VANTROPE__budget-2.vxseal");
  EXPECT_EQ(package_path_for("/d/계약서.docx", 12), "/d/OPEN-WITH-VANTROPE__계약서-12.vxseal");
  // Skips the "doc_" of the id and shows the next eight characters.
  EXPECT_EQ(default_label("doc_0123456789abcdef"), "문서 01234567");
  EXPECT_EQ(lock_text("doc_0123456789abcdef", DocFormat::Hwpx),
            "VANTROPE-LOCKED\nDOCUMENT=doc_0123456789abcdef\nFORMAT=hwpx\n");
}

// How many entries of the program's own service the keyring holds.
std::size_t keyring_entries() {
  // Asks the Secret Service itself and not through the store under test, so an entry the store
  // forgot to remove would still be counted.
  const std::string found =
      vantrope::testing::keyring_detail::bus_call(
          {"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
           "org.freedesktop.Secret.Service.SearchItems", "dict:string:string:service,Vantrope"})
          .out;
  std::size_t n = 0;
  // Each item found appears in the printed reply as one "object path", so counting these words
  // counts the entries. Tests compare the number with one taken earlier.
  for (std::size_t at = found.find("object path"); at != std::string::npos;
       at = found.find("object path", at + 1))
    ++n;
  return n;
}

// Reads the count from the server's state and not by a request; the store is released when the
// function returns.
std::size_t server_documents(testing::EmbeddedServer& server) {
  policy::SavedStore store(server.state());
  return store->documents.size();
}

// The longest label that the server keeps: 256 characters, three bytes each.
TEST_F(SealTest, ALabelAsLongAsTheServerKeepsIsRegistered) {
  const fs::path path = write_source("agreement.pdf", formats::build_sample_pdf().value());
  SealArguments args = whole(path);
  // The optional must hold a string before the loop can append to it.
  args.label = std::string();
  // The limit counts characters and not bytes: these 256 characters take 768 bytes and must still
  // be accepted and stored uncut.
  for (int n = 0; n < 256; ++n) *args.label += "한";
  const auto r = sealer(without_converter()).seal_document(args);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->label, *args.label);
  policy::SavedStore store(server_.state());
  EXPECT_EQ(store->documents.at(r->document_id).label, *args.label);
}

TEST_F(SealTest, EarlyRefusalsComeBeforeAnythingIsMade) {
  const Bytes source = docx({"계약 상대방: 홍길동"});
  const fs::path path = write_source("contract.docx", source);
  const std::string analysis = extract_analysis_text(DocFormat::Docx, source).value();
  const std::size_t at = analysis.find("홍길동");
  // The name has a supported extension, so the refusal can only come from the attempt to read it.
  fs::create_directories(docs_ / "folder.pdf");
  write_source("broken.docx", as_bytes("not a package"));
  // The reader's own message is taken as the expectation, since the seal must pass it on
  // unchanged.
  const std::string broken_text =
      extract_analysis_text(DocFormat::Docx, as_bytes("not a package")).error();
  // Nothing is ever installed in this slot, so it serves the case in which the program is not
  // ready.
  BrokerSlot empty;
  const std::size_t entries = keyring_entries();

  // The fields with defaults stand last, so most cases can leave them out.
  struct Case {
    const char* name;
    std::string path;
    std::string mode;
    std::vector<Selection> selections;
    std::string error;  // exact, or the start of it when it ends in ": "
    bool ready = true;
    std::optional<std::string> label = std::nullopt;
  };
  const std::string stale(kStaleSelections);
  std::string too_long;
  for (int n = 0; n < 257; ++n) too_long += "한";
  // The offsets count bytes, so the name runs from at to at + 9. One case has no selections and no
  // file and gets the message about the selections, which shows that the arguments are checked
  // before the disk is read. In another the first span is valid and the second is not, bytes 0 to
  // 3 being one syllable where two are claimed, so one stale span refuses the whole seal.
  const std::vector<Case> cases = {
      {"not ready", path, "full", {}, std::string(kNotReady), false},
      {"unsupported kind",
       (docs_ / "notes.txt").string(),
       "full",
       {},
       std::string(kUnsupportedFormat)},
      {"selective without selections, even for no file",
       (docs_ / "absent.docx").string(),
       "selective",
       {},
       std::string(kNoSelections)},
      {"no such file", (docs_ / "absent.pdf").string(), "full", {}, "파일 읽기 실패: "},
      {"a folder", (docs_ / "folder.pdf").string(), "full", {}, "파일 읽기 실패: "},
      {"analysis fails",
       (docs_ / "broken.docx").string(),
       "selective",
       {{0, 1, "n", "t", "r"}},
       broken_text},
      {"text differs", path, "selective", {{at, at + 9, "홍길순", "t", "r"}}, stale},
      {"end beyond the text",
       path,
       "selective",
       {{at, analysis.size() + 1, "홍길동", "t", "r"}},
       stale},
      {"start after end", path, "selective", {{at + 9, at, "", "t", "r"}}, stale},
      {"inside a character",
       path,
       "selective",
       {{at + 1, at + 9, "\x99\xb8길동", "t", "r"}},
       stale},
      {"the second is stale",
       path,
       "selective",
       {{at, at + 9, "홍길동", "t", "r"}, {0, 3, "계약", "t", "r"}},
       stale},
      {"a label longer than the server keeps",
       path,
       "full",
       {},
       "라벨이 너무 깁니다. 256자 이하로 입력하세요.",
       true,
       too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealArguments args = whole(c.path);
    args.mode = c.mode;
    args.selections = c.selections;
    args.label = c.label;
    // Both choices are existing slots, so the Sealer gets a reference to one of them and no copy
    // is made.
    const Sealer s(c.ready ? slot_ : empty, access_, without_converter());
    const auto r = s.seal_document(args);
    ASSERT_FALSE(r.ok());
    // The system's own reason follows the colon and differs between a missing file and a folder,
    // so only the start is fixed.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
  // Checked after all the cases together: no parts, package, server record or keyring entry may
  // come from any of them, and the data folder itself was never made.
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(folder_names(docs_),
            (std::vector<std::string>{"broken.docx", "contract.docx", "folder.pdf"}));
  EXPECT_EQ(server_documents(server_), 0u);
  EXPECT_EQ(keyring_entries(), entries);
  // Pins the length of the two fixed messages in bytes, so a change to their text does not go
  // unnoticed.
  EXPECT_EQ(kNoSelections.size(), 56u);
  EXPECT_EQ(kStaleSelections.size(), 71u);
}

// Fails the atomic writes of the paths that `target` picks while it lives.
class WriteFault {
 public:
  // The hook is global and holds one function, so only one WriteFault may live at a time: a second
  // would replace the first, and its end would clear both.
  explicit WriteFault(std::function<bool(vantrope::testing::WriteStep, const fs::path&)> target) {
    vantrope::testing::set_write_fault(std::move(target));
  }
  ~WriteFault() { vantrope::testing::set_write_fault(nullptr); }
};

TEST_F(SealTest, AFailedSealLeavesTheEarlierPackageAndNothingElse) {
  const Bytes pdf = formats::build_sample_pdf().value();
  const fs::path path = write_source("agreement.pdf", pdf);
  const auto first = sealer(without_converter()).seal_document(whole(path));
  ASSERT_TRUE(first.ok()) << first.error();
  // The package, the registry and the number of keyring entries are recorded now, and each failed
  // seal below must leave them exactly so.
  const std::string earlier = read_text(first->package_path);
  const std::string earlier_registry = read_text(data_ / "registry.json");
  const std::size_t entries = keyring_entries();

  // The same device with a secret the server does not know: the registration is refused.
  BrokerSlot stranger;
  {
    // The id is one the server knows, so the refusal comes from the signature that the wrong
    // secret produces.
    auto state =
        testing::state_for(server_.base_url(), {device_.id, "not the secret", ""}, client_);
    state->data_dir = data_;
    stranger.install(std::move(state));
  }
  using vantrope::testing::WriteStep;
  struct Case {
    const char* name;
    // A reference, so the cases use the slots themselves; both slots live until the test ends.
    const BrokerSlot& slot;
    // Empty for the case that fails at the server, where no write has to be broken.
    std::function<bool(WriteStep, const fs::path&)> fault;
    std::string error;     // the start of the failure's text
    bool server_keeps_it;  // the registration went through before the failure
  };
  // The write faults strike at the rename, when the temporary file is already complete, so the
  // listings below also show that it was removed. In both of these cases the server has already
  // accepted the document.
  const std::vector<Case> cases = {
      {"registration refused", stranger, nullptr, "요청 서명 검증 실패", false},
      {"registry not written", slot_,
       [this](WriteStep step, const fs::path& p) {
         return step == WriteStep::Rename && p == data_ / "registry.json";
       },
       "cannot replace", true},
      {"package not put in place", slot_,
       [](WriteStep step, const fs::path& p) {
         return step == WriteStep::Rename && p.extension() == ".vxseal";
       },
       "cannot put in place", true},
  };
  std::size_t registered = server_documents(server_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WriteFault> fault;
    if (c.fault) fault.emplace(c.fault);
    const auto r = Sealer(c.slot, access_, without_converter()).seal_document(whole(path));
    // The fault ends before the checks, so nothing after this point runs with broken writes.
    fault.reset();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();

    EXPECT_EQ(read_text(first->package_path), earlier);
    EXPECT_EQ(folder_names(docs_),
              (std::vector<std::string>{"OPEN-WITH-VANTROPE__agreement.vxseal", "agreement.pdf"}));
    // The parts of the failed seal are gone, and so is any registry entry and the share it put in
    // the keyring; only the first seal's remain.
    EXPECT_EQ(folder_names(data_ / "packages"), (std::vector<std::string>{first->document_id}));
    EXPECT_EQ(read_text(data_ / "registry.json"), earlier_registry);
    EXPECT_EQ(keyring_entries(), entries);
    // This folder holds shares only when there is no keyring, so it must be empty or absent here.
    EXPECT_TRUE(folder_names(data_ / "keys").empty());
    EXPECT_TRUE(folder_names(dir_ / "tmp").empty());
    // The record at the server is not taken back, so the expected count grows by one for each case
    // that fails after the registration.
    if (c.server_keeps_it) ++registered;
    EXPECT_EQ(server_documents(server_), registered);
  }
  // The earlier seal still opens.
  check_sealed(*first, whole(path), pdf,
               {"pdf", "full-document", "native", std::nullopt, pdf, false, {}});
}

TEST_F(SealTest, ADeviceShareThatCannotBeKeptTakesBackTheParts) {
  // Runs this test without a keyring service, the condition under which a device share is written
  // to a file and can be made to fail by a write fault.
  VX_RUN_WITH_SECRET_SERVICE(vantrope::testing::SecretServiceSetup::NoService);
  const Bytes pdf = formats::build_sample_pdf().value();
  const fs::path path = write_source("agreement.pdf", pdf);
  // Without a keyring the share goes to its file.
  const auto first = sealer(without_converter()).seal_document(whole(path));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->device_key_store, "file");
  const std::string earlier = read_text(first->package_path);
  // The file is named after the document, so a failed seal's share would show up as a second name.
  const std::string first_share = first->document_id + ".key";
  EXPECT_EQ(folder_names(data_ / "keys"), (std::vector<std::string>{first_share}));

  using vantrope::testing::WriteStep;
  // Breaks the writing itself and not the rename, and only in the folder of the shares; the parts
  // are written normally and have to be removed again. The fault stays until the test ends, as
  // only reads follow.
  WriteFault fault([this](WriteStep step, const fs::path& p) {
    return step == WriteStep::Write && p.parent_path() == data_ / "keys";
  });
  const auto r = sealer(without_converter()).seal_document(whole(path));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("cannot write")) << r.error();
  EXPECT_EQ(read_text(first->package_path), earlier);
  EXPECT_EQ(folder_names(docs_),
            (std::vector<std::string>{"OPEN-WITH-VANTROPE__agreement.vxseal", "agreement.pdf"}));
  EXPECT_EQ(folder_names(data_ / "packages"), (std::vector<std::string>{first->document_id}));
  EXPECT_EQ(folder_names(data_ / "keys"), (std::vector<std::string>{first_share}));
  EXPECT_EQ(load_registry(data_).size(), 1u);
  // Still only the first document: the share is kept before the registration is sent, so a seal
  // that fails here never reaches the server.
  EXPECT_EQ(server_documents(server_), 1u);
}

TEST_F(SealTest, InvitationFromAServerThatGivesOneIsTheAnswerUnchanged) {
  // A stand-in for a policy server with invitations: every request is answered alike, and what
  // the seal sent is recorded.
  testing::ScriptedServer cloud(200, "application/json", R"({"code":"K7Q-2XD","ok":true})");
  BrokerSlot slot;
  {
    // The device was registered with the embedded server, which does not matter here, because the
    // scripted one answers every request alike and checks nothing.
    auto state = testing::state_for(cloud.base_url(), device_, client_);
    state->data_dir = data_;
    slot.install(std::move(state));
  }
  const Bytes pdf = formats::build_sample_pdf().value();
  const fs::path path = write_source("agreement.pdf", pdf);
  SealArguments args = whole(path, {false, true, true});
  args.label = "  Agreement ";
  // Twelve hours of access and three views are sent as they are; the zeros for the devices and the
  // code's hours must arrive as ones.
  args.share = ShareReq{12, 3, 0, 0};
  const auto r = Sealer(slot, access_, without_converter()).seal_document(args);
  ASSERT_TRUE(r.ok()) << r.error();
  // The whole answer of the server becomes the invitation, with no member picked out or added.
  EXPECT_EQ(r->invitation, json::parse(R"({"code":"K7Q-2XD","ok":true})"));
  EXPECT_EQ(r->label, "  Agreement ");

  const auto sent = cloud.requests();
  // Exactly two requests, the registration first, since the invitation names a document that the
  // server must already know.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v1/documents/register");
  const json registration = json::parse(sent[0].body);
  EXPECT_EQ(sent[0].body, registration.dump());  // compact, keys in byte order
  EXPECT_EQ(registration["document_id"], r->document_id);
  // The spaces around the label are kept on the way to the server as well.
  EXPECT_EQ(registration["label"], "  Agreement ");
  EXPECT_EQ(registration["sealed_document_digest"], r->digest);
  EXPECT_EQ(registration["groups"], json::array());
  EXPECT_EQ(registration["policy"],
            json::parse(R"({"ai_allowed":false,"capture_guard":true,"human_view_allowed":false,)"
                        R"("lease_seconds":300,"native_edit_allowed":true,)"
                        R"("post_ai_state":"LOCKED","progressive_disclosure":true})"));
  // The server share and the package share give back the document key that sealed the parts.
  const core::SealedPackage p = core::read_package(r->package_path).value();
  const core::VaultFile vault = core::vault_from_json(as_text(p.atoms)).value();
  const Bytes a = base64_decode(vault.package_key_share_b64).value();
  const Bytes b = base64_decode(registration["k_policy_b64"].get<std::string>()).value();
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  Bytes key(32);
  // No lease can be had from the scripted server, so the key is put together by hand from the
  // share in the package and the one in the registration body.
  for (std::size_t i = 0; i < 32; ++i) key[i] = a[i] ^ b[i];
  // Decrypts the original and not the rendition; it is present because the policy allows native
  // editing, even though viewing is not allowed.
  const auto original =
      core::decrypt_document(key, r->document_id, r->digest, vault.encrypted_original.value());
  ASSERT_TRUE(original.ok()) << original.error();
  EXPECT_TRUE(Bytes(original->begin(), original->end()) == pdf);

  EXPECT_EQ(sent[1].target, "/v1/device-invitations");
  // The body follows invitation_body: {12, 3, 0, 0} gives 12 hours of access, 3 views, and one
  // each for the uses and the code's hours.
  EXPECT_EQ(sent[1].body, R"({"access_duration_hours":12,"code_expires_hours":1,"document_id":")" +
                              r->document_id + R"(","max_uses":1,"max_views":3})");
}

}  // namespace
}  // namespace vantrope::desktop
