// The whole seal in embedded mode, against the real embedded policy server in this process:
// a 64 MiB PDF (no conversion) beside what a user would otherwise run on the same file,
// `gpg --batch --symmetric --cipher-algo AES256 --compress-algo none` and `gzip -6`, with the
// seal's own stages timed one by one to show where its time goes; then a 100-page DOCX
// through LibreOffice, split into the conversion and the rest, and sealed again through one
// LibreOffice kept running between seals, as the program keeps it: the first seal starts it,
// the next ones find it warm. Last, as the seal wizard goes: the document is analysed when it
// is picked, which starts LibreOffice in the background, and sealed once the terms are set, by
// when LibreOffice is up; that first seal is set against the next one.
//
// Run it by hand (it is not a test): seal_bench [--runs N] [--pdf-only]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_desk.hpp"
#include "broker/broker_state.hpp"
#include "commands/command_arguments.hpp"
#include "commands/command_table.hpp"
#include "conversion/conversion.hpp"
#include "conversion/office_instance.hpp"
#include "keys/device_key_share.hpp"
#include "platform/credential_store.hpp"
#include "policy_client/http_client.hpp"
#include "policy_fixture.hpp"
#include "sealing/seal_document.hpp"
#include "sealing/seal_registration.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/doc-formats/pdf_cover.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/seal-core/vault_json.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/time.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace {

using namespace vantrope;
using namespace vantrope::desktop;
namespace fs = std::filesystem;
using bench::Clock;

// A BenchDesk supplies the broker slot, credential access and conversion options that the sealers
// and time_stages share. Each measured step is a lambda that returns true on success and is timed
// by best_of; its result is an optional that stays empty for a failed step, which row prints as
// such. main writes the input document first, because the seal, the separate stages and the
// outside tools all read that same file. time_stages then rebuilds a seal from its parts, each
// stage working on what the one before left behind. With --pdf-only the run ends after the PDF
// report, before LibreOffice is needed.
constexpr std::size_t kPdfSize = std::size_t{64} << 20;

using bench::best_of;
using bench::seconds_since;

// A PDF of `size` bytes whose body, like the compressed streams of a real scan or image-heavy
// document, does not compress.
std::string large_pdf(std::size_t size) {
  // The four bytes above 127 in the second line follow the PDF custom of marking the file as
  // binary.
  std::string pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  // Leaves room for the header already written and the 6 bytes of the closing %%EOF line, so the
  // result is exactly `size` bytes: 67108864 - 15 - 6 = 67108843 random ones. `size` must be at
  // least 21, since a smaller value would wrap around in the unsigned subtraction.
  const Bytes body = core::random_bytes(size - pdf.size() - 6);
  pdf.append(reinterpret_cast<const char*>(body.data()), body.size());
  pdf += "%%EOF\n";
  return pdf;
}

// About a hundred pages of body text as LibreOffice sets a plain document.
Bytes hundred_page_docx() {
  std::vector<std::string> paragraphs;
  // 5000 short paragraphs at about 50 to a page give the hundred pages; the real number is
  // measured later by page_count and printed, not assumed.
  for (int i = 0; i < 5000; ++i)
    paragraphs.push_back("Paragraph " + std::to_string(i + 1) +
                         ": the contractor shall deliver the reporting portal as agreed.");
  return formats::write_minimal_docx(formats::paragraphs_to_document_xml(paragraphs)).value();
}

// Tells two failures apart on stderr: a child that could not be run gives run.error(), one that
// ran and failed gives its own error output. Either way false makes best_of treat the step as
// failed, and the rest of the bench goes on.
bool run_ok(const std::vector<std::string>& argv, const ChildOptions& options) {
  const auto run = run_child(argv, options);
  if (!run.ok() || !run->succeeded()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 run.ok() ? run->err.c_str() : run.error().c_str());
    return false;
  }
  return true;
}

// pdfinfo reads a file, so the rendition is first written to `dir`. The number is taken from its
// "Pages:" line: 6 is the length of that label, and atoi skips the spaces after it. Any failure
// gives -1, which spoils only the printed count.
int page_count(ByteView pdf, const fs::path& dir) {
  const fs::path path = dir / "rendition.pdf";
  if (!write_file_atomic(path, as_text(pdf)).ok()) return -1;
  const auto run = run_child({"pdfinfo", path.string()});
  if (!run.ok() || !run->succeeded()) return -1;
  const auto at = run->out.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(run->out.c_str() + at + 6);
}

// Declared ahead because Stages::print calls it. The default for `bytes` must stand here, where
// print can see it, and may not be repeated at the definition.
void row(const char* what, std::optional<double> s, double bytes = 0);

// The seal's stages after the rendition, each timed alone on the same input: what a
// whole-document seal does with the source and its rendition besides converting it.
struct Stages {
  // Empty means not timed or failed, which differs from a time of zero.
  std::optional<double> read, encrypt, sidecar_json, package, parts, share, registration;
  std::size_t sidecar_size = 0;
  std::size_t package_size = 0;

  // A failed stage adds 0, so the sum is too low when any stage has failed: 0.10 s, failed, 0.30 s
  // gives 0.40 s.
  double sum() const {
    double total = 0;
    for (const auto& s : {read, encrypt, sidecar_json, package, parts, share, registration})
      total += s.value_or(0);
    return total;
  }
  // The JSON, package and parts rates are all based on the sidecar's size, as that is the bulk of
  // what they handle. Stages passed without a size show a time and no rate.
  void print(double source_size) const {
    row("read the source", read, source_size);
    row("encrypt the rendition (AES-256-GCM)", encrypt);
    row("sidecar JSON (base64 left in place)", sidecar_json, static_cast<double>(sidecar_size));
    row("package staged (Deflate 6 while written)", package, static_cast<double>(sidecar_size));
    row("write the parts", parts, static_cast<double>(sidecar_size));
    row("keep the device share", share);
    row("registration with the policy server", registration);
  }
};

// The order of the stages matters: encryption fills the vault, the JSON stage turns that vault
// into the sidecar, and both the package and the parts stages write the sidecar's pieces. Where a
// stage runs several times, the next one uses the result of its last run.
Stages time_stages(int runs, const fs::path& source, std::string_view extension, ByteView rendition,
                   const fs::path& dir, const BrokerSlot& slot, const CredentialAccess& access) {
  Stages t;
  const std::string id = core::random_id("doc");
  const core::SecretKey key = core::random_secret_key();
  // share_a goes into the vault and the device store, share_b to the policy server at
  // registration.
  const core::KeyShares shares = core::split_key(key.view());
  t.read = best_of(runs, [&] { return read_file(source).ok(); });
  // Taken from the extension's text, not the file's bytes, and outside the timed lambdas, so the
  // stage times hold nothing for hashing the source.
  const std::string digest = core::sha256_hex(as_bytes(std::string(extension)));
  core::VaultFile vault;
  vault.document_id = id;
  vault.sealed_document_digest = digest;
  vault.created_at = format_rfc3339(UtcTime::now(), Fraction::Auto, Zone::PlusZero);
  vault.digest_algorithm = std::string(core::kDigestSha256);
  vault.seal_mode = std::string(core::kSealModeFullDocument);
  vault.render_fidelity = "native";
  vault.package_key_share_b64 = base64_encode(shares.share_a);
  t.encrypt = best_of(runs, [&] {
    vault.encrypted_document =
        core::encrypt_document(key, id, digest, core::kMediaTypePdf, rendition);
    return true;
  });
  core::PiecedText sidecar;
  t.sidecar_json = best_of(runs, [&] {
    // A failed conversion leaves an empty sidecar, whose size of 0 fails the stage. The result is
    // moved out of the lambda because the later stages write from it.
    auto text = core::vault_to_pretty_json_pieces(vault);
    sidecar = text.ok() ? std::move(text).value() : core::PiecedText();
    return sidecar.size() > 0;
  });
  t.sidecar_size = sidecar.size();
  const std::string stand_in = lock_text(id, DocFormat::Csv);
  core::PackageManifest manifest;
  manifest.document_id = id;
  manifest.label = "bench";
  manifest.original_file_name = source.filename().string();
  manifest.original_extension = std::string(extension);
  manifest.sealed_entry = core::sealed_entry_name(extension);
  manifest.policy_server_url = std::string(cloud_base_url());
  manifest.created_at = vault.created_at;
  manifest.seal_mode = vault.seal_mode;
  manifest.sealed_document_digest = digest;
  // Staging and committing are timed together, since a package is finished only once committed.
  // Its size is read after the commit, when the file stands under its final name.
  t.package = best_of(runs, [&] {
    auto staged =
        core::stage_package(dir / "stage.vxseal", manifest, as_bytes(stand_in), sidecar.pieces());
    if (!staged.ok() || !commit_staged(*staged).ok()) return false;
    t.package_size = fs::file_size(dir / "stage.vxseal");
    return true;
  });
  // The large atoms file is staged first but committed last: && stops at the first failure, so it
  // is committed only when both its staging and the small file's write succeeded.
  t.parts = best_of(runs, [&] {
    auto atoms = stage_file(dir / "stage.atoms", sidecar.pieces());
    return write_file_atomic(dir / "stage.sealed", stand_in).ok() && atoms.ok() &&
           commit_staged(*atoms).ok();
  });
  const DeviceKeyShares keys(access, slot);
  // Each run stores the same share under the same id, whereas registration below needs a fresh id
  // each time.
  t.share = best_of(runs, [&] { return keys.store_device_key_share(id, shares.share_a).ok(); });
  // value() is taken unchecked, so the slot must already hold a broker state when time_stages is
  // called.
  const auto state = slot.get().value();
  t.registration = best_of(runs, [&] {
    // A new document each time: the server refuses an id it knows.
    return register_document(
               *state,
               {core::random_id("doc"), "bench", digest, shares.share_b, {}, {true, false, false}})
        .ok();
  });
  return t;
}

void row(const char* what, std::optional<double> s, double bytes) {
  if (!s) {
    std::printf("  %-44s %9s\n", what, "failed");
    return;
  }
  std::printf("  %-44s %8.3f s", what, *s);
  if (bytes > 0) std::printf("   %7.1f MB/s", bytes / *s / 1e6);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool pdf_only = false;
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is no number, and max lifts that to 1, so there is at least one
    // run. A trailing --runs without a value is ignored and leaves the default of 3.
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--pdf-only") == 0) pdf_only = true;
  }
  // The final 0 keeps a directory already set in the environment.
  setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);

  bench::BenchDesk desk("vx-seal-bench");
  const vantrope::testing::TempDir& dir = desk.dir;
  const BrokerSlot& slot = desk.slot;
  const ConversionOptions& conversion = desk.conversion;
  const CredentialAccess& access = desk.access;
  const Sealer sealer(slot, access, conversion);

  // --- 64 MiB PDF -----------------------------------------------------------------------
  const fs::path source = dir / "docs" / "large.pdf";
  {
    // The block frees this 64 MiB string before the timing starts; the seal reads the file for
    // itself.
    const std::string pdf = large_pdf(kPdfSize);
    if (!write_file_atomic(source, pdf).ok()) return 1;
  }
  SealArguments args;
  args.path = source.string();
  args.policy = {true, false, false};
  args.mode = "full";
  std::string store;
  std::uint64_t package_size = 0;
  // `store` and `package_size` keep the values of the last successful run for the report below.
  const auto seal = best_of(runs, [&] {
    const auto r = sealer.seal_document(args);
    if (!r.ok()) {
      std::fprintf(stderr, "seal failed: %s\n", r.error().c_str());
      return false;
    }
    store = r->device_key_store;
    package_size = fs::file_size(r->package_path);
    return true;
  });
  std::optional<Stages> pdf_stages;
  {
    // A PDF is its own rendition, so the same bytes serve as the source on disk and as the input
    // to encryption.
    const std::string pdf = read_file(source).value();
    pdf_stages = time_stages(runs, source, "pdf", as_bytes(pdf), dir.path(), slot, access);
  }

  // What the user would otherwise run on the same file.
  ChildOptions quiet;
  // gzip -c writes its result to standard output, so discarding it leaves disk writes out of
  // gzip's time. gpg writes a real file through --output.
  quiet.stdout_to = ChildOutput::Discard;
  quiet.env = {{"GNUPGHOME", (dir / "gnupg").string()}};
  // A home of its own keeps the user's gpg settings and keys out of the run. It is limited to the
  // owner because gpg warns about a home that others can enter.
  fs::create_directories(dir / "gnupg");
  fs::permissions(dir / "gnupg", fs::perms::owner_all);
  const auto gpg = best_of(runs, [&] {
    // --yes lets later runs overwrite the first one's output, and loopback pinentry lets gpg take
    // the passphrase from the command line instead of prompting.
    return run_ok({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--symmetric",
                   "--cipher-algo", "AES256", "--compress-algo", "none", "--passphrase", "x",
                   "--output", (dir / "large.pdf.gpg").string(), source.string()},
                  quiet);
  });
  const auto gzip = best_of(runs, [&] {
    return run_ok({"gzip", "-6", "-c", source.string()}, quiet);
  });

  double load[3] = {0, 0, 0};
  // getloadavg returns how many samples it filled in; anything but 3 is shown as -1.
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  std::printf("%u cores, load average %.2f %.2f %.2f after the PDF; best of %d runs\n\n",
              std::thread::hardware_concurrency(), load[0], load[1], load[2], runs);
  std::printf("64 MiB PDF, whole-document seal in embedded mode (device share: %s)\n",
              store.c_str());
  row("seal (read, encrypt, package, registration)", seal, kPdfSize);
  row("gpg --symmetric AES256, no compression", gpg, kPdfSize);
  row("gzip -6", gzip, kPdfSize);
  // The ratio needs both times. Below 1 the seal is the faster: 0.30 s against 0.40 s gives 0.75
  // and "ok".
  if (seal && gpg) {
    std::printf("  ratio seal / gpg: %.2f (target <= 1.00) %s\n", *seal / *gpg,
                *seal <= *gpg ? "ok" : "ABOVE TARGET");
  }
  std::printf("  package %.1f MiB, sidecar %.1f MiB\n", package_size / 1048576.0,
              pdf_stages->sidecar_size / 1048576.0);
  std::printf("stages of the seal, each alone (sum %.3f s):\n", pdf_stages->sum());
  pdf_stages->print(kPdfSize);
  // Brings the PDF results out before the slow LibreOffice part, even when output goes to a pipe.
  std::fflush(stdout);
  if (pdf_only) return 0;

  // --- 100-page DOCX through LibreOffice ---------------------------------------------------
  const Bytes docx = hundred_page_docx();
  const fs::path docx_path = dir / "docs" / "report.docx";
  if (!write_file_atomic(docx_path, as_text(docx)).ok()) return 1;
  int pages = -1;
  Bytes docx_pdf;
  // At most two runs here, as each may start LibreOffice anew; --runs 5 still gives 2.
  const int docx_runs = std::min(runs, 2);
  const auto convert = best_of(docx_runs, [&] {
    auto r = convert_to_pdf("docx", docx, conversion);
    if (!r.ok()) {
      std::fprintf(stderr, "conversion failed: %s\n", r.error().c_str());
      return false;
    }
    docx_pdf = std::move(r->pdf);
    // Another fidelity means the rendition did not come from the native application, so its time
    // must not pass as LibreOffice's.
    return r->fidelity == RenderFidelity::NativeApp;
  });
  // Must follow the conversion, which fills docx_pdf. If that failed, the empty bytes are no PDF
  // and the count is -1.
  pages = page_count(docx_pdf, dir.path());
  SealArguments docx_args = args;
  docx_args.path = docx_path.string();
  const auto docx_seal = best_of(docx_runs, [&] {
    const auto r = sealer.seal_document(docx_args);
    if (!r.ok()) std::fprintf(stderr, "seal failed: %s\n", r.error().c_str());
    return r.ok() && r->render_fidelity == "native-app";
  });
  const Stages docx_stages =
      time_stages(runs, docx_path, "docx", docx_pdf, dir.path(), slot, access);

  std::printf("\n%d-page DOCX (%.1f KiB, rendition %.1f MiB) through LibreOffice\n", pages,
              docx.size() / 1024.0, docx_pdf.size() / 1048576.0);
  row("whole seal", docx_seal);
  row("conversion alone", convert);
  std::printf("  the rest, its stages each alone (sum %.3f s):\n", docx_stages.sum());
  docx_stages.print(static_cast<double>(docx.size()));

  // The options hold only a pointer to this instance, so it must outlive the sealer that uses
  // them.
  OfficeInstance office(dir / "data" / "office");
  ConversionOptions kept = conversion;
  kept.office = &office;
  const Sealer kept_sealer(slot, access, kept);
  const auto kept_seal = [&] {
    const auto r = kept_sealer.seal_document(docx_args);
    if (!r.ok()) std::fprintf(stderr, "seal failed: %s\n", r.error().c_str());
    return r.ok() && r->render_fidelity == "native-app";
  };
  // Exactly one run: a second would find LibreOffice warm, and the best of the two would hide the
  // start. For the same reason this line must come before the next.
  const auto first = best_of(1, kept_seal);
  const auto next = best_of(runs, kept_seal);
  std::printf("  through the LibreOffice kept running:\n");
  row("whole seal, first (starts LibreOffice)", first);
  row("whole seal, next in the same process", next);
  if (next) {
    std::printf("  next seal %.3f s (target <= 1.500) %s\n", *next,
                *next <= 1.5 ? "ok" : "ABOVE TARGET");
  }
  // Ended before the wizard's case, so that the earlier LibreOffice does not run beside the one
  // started there.
  office.end();

  // The wizard's analysis of the picked document, through the program's own command.
  OfficeInstance picked_office(dir / "data" / "office-picked");
  ConversionOptions picked = conversion;
  picked.office = &picked_office;
  CommandContext context;
  context.slot = &desk.slot;
  context.credentials = access;
  context.conversion = picked;
  const auto table = make_command_table(std::move(context));
  const Sealer picked_sealer(slot, access, picked);
  const auto picked_seal = [&] {
    const auto r = picked_sealer.seal_document(docx_args);
    if (!r.ok()) std::fprintf(stderr, "seal failed: %s\n", r.error().c_str());
    return r.ok() && r->render_fidelity == "native-app";
  };
  const nlohmann::json analysis_args = {{"path", docx_path.string()}};
  const CommandArguments analysis("analyze_document", analysis_args);
  const auto pick_start = Clock::now();
  const auto analysed = (*table->find("analyze_document"))(analysis, nullptr);
  // Taken as soon as the command answers, while LibreOffice may still be starting.
  const double analysed_in = seconds_since(pick_start);
  // The user sets the terms meanwhile; the bench waits for as long as LibreOffice takes to start.
  while (analysed.ok() && picked_office.starting())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Counted from the pick, so it includes the analysis. The loop looks every 20 ms, so the figure
  // can be late by about that much.
  const double started_in = seconds_since(pick_start);
  // starting() also turns false when a start fails, so the process group is what shows that
  // LibreOffice is running. Without it both seals are skipped and their rows read "failed".
  const bool warm = analysed.ok() && picked_office.process_group().has_value();
  // One run, and before the line below, as this must be the first seal after the pick.
  const auto after_pick = warm ? best_of(1, picked_seal) : std::nullopt;
  const auto next_after_pick = warm ? best_of(runs, picked_seal) : std::nullopt;
  std::printf("  LibreOffice started when the document was picked:\n");
  row("analysis of the picked document (answered)",
      analysed.ok() ? std::optional(analysed_in) : std::nullopt);
  row("LibreOffice up, in the background", warm ? std::optional(started_in) : std::nullopt);
  row("whole seal, first after the pick", after_pick);
  row("whole seal, next", next_after_pick);
  if (after_pick && next_after_pick) {
    // Near 1 means the start was over before the seal began: 0.90 s against 0.75 s gives 1.20.
    const double ratio = *after_pick / *next_after_pick;
    std::printf("  ratio first / next: %.2f (target <= 1.50) %s\n", ratio,
                ratio <= 1.5 ? "ok" : "ABOVE TARGET");
  }
  return 0;
}
