// Sealing core throughput: whole-document encryption and decryption of 64 MiB, and writing and
// reading a package with a 64 MiB sidecar, each printed beside the system's own tools measured
// in the same run (`openssl speed -evp aes-256-gcm` at 16 KiB, `gzip -6` of the same sidecar).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/seal-core/vault_json.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace {

using namespace vantrope;
using namespace vantrope::core;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDocumentSize = std::size_t{64} << 20;
const std::string kDocId = "doc_0123456789abcdef";
const std::string kDigest(64, 'd');

struct Fixture {
  Bytes key = random_bytes(32);
  Bytes document = random_bytes(kDocumentSize);
  EncryptedDocument blob;
  std::string sidecar;  // base64 JSON of about 64 MiB
  PackageManifest manifest;
  vantrope::testing::TempDir dir{"vx-core-bench"};
};

Fixture& fixture() {
  static Fixture f;
  static const bool filled = [] {
    Fixture* fx = &f;
    fx->blob = encrypt_document(*as_key32(fx->key), kDocId, kDigest, kMediaTypePdf, fx->document);
    // Three quarters of 64 MiB of ciphertext become 64 MiB of base64 text.
    VaultFile vault;
    vault.document_id = kDocId;
    vault.sealed_document_digest = kDigest;
    vault.created_at = "2024-01-01T00:00:00+00:00";
    vault.seal_mode = std::string(kSealModeFullDocument);
    vault.digest_algorithm = std::string(kDigestSha256);
    vault.encrypted_document =
        encrypt_document(*as_key32(fx->key), kDocId, kDigest, kMediaTypePdf,
                         ByteView(fx->document).first(kDocumentSize / 4 * 3 - 16));
    fx->sidecar = vault_to_pretty_json(vault).value();
    fx->manifest.document_id = kDocId;
    fx->manifest.original_extension = "pdf";
    fx->manifest.sealed_entry = sealed_entry_name("pdf");
    fx->manifest.policy_server_url = "http://127.0.0.2:48780";
    return true;
  }();
  (void)filled;
  return f;
}

// Best throughput seen per benchmark, in bytes per second.
std::map<std::string, double>& best() {
  static std::map<std::string, double> m;
  return m;
}

template <class Body>
void timed(benchmark::State& state, const std::string& name, std::size_t bytes, Body body) {
  for (auto _ : state) {
    const auto start = Clock::now();
    body();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best()[name] = std::max(best()[name], static_cast<double>(bytes) / seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncryptDocument(benchmark::State& state) {
  Fixture& f = fixture();
  timed(state, "encrypt", kDocumentSize, [&] {
    auto blob = encrypt_document(*as_key32(f.key), kDocId, kDigest, kMediaTypePdf, f.document);
    benchmark::DoNotOptimize(blob);
  });
}

// The bare primitive over the same bytes: no base64 text, only the ciphertext buffer.
void BM_GcmPrimitive(benchmark::State& state) {
  Fixture& f = fixture();
  timed(state, "primitive", kDocumentSize, [&] {
    auto sealed = aes_gcm_encrypt(*as_key32(f.key), f.document, as_bytes(kDocId));
    benchmark::DoNotOptimize(sealed);
  });
}

// What a fresh buffer of the record text's size costs before a byte is computed: the part of
// a one-shot pass that a benchmark looping over one small buffer never pays.
void BM_FirstTouch(benchmark::State& state) {
  const std::size_t size = base64_encoded_size(kDocumentSize + 16);
  timed(state, "first_touch", size, [&] {
    std::string text;
    text.reserve(size);
    text.resize(size);
    benchmark::DoNotOptimize(text.data());
  });
}

void BM_DecryptDocument(benchmark::State& state) {
  Fixture& f = fixture();
  timed(state, "decrypt", kDocumentSize, [&] {
    auto plain = decrypt_document(f.key, kDocId, kDigest, f.blob);
    if (!plain.ok()) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain);
  });
}

void BM_WritePackage(benchmark::State& state) {
  Fixture& f = fixture();
  const Bytes cover = to_bytes("%PDF-1.7 locked cover");
  timed(state, "write", f.sidecar.size(), [&] {
    auto r = write_package(f.dir / "bench.vxseal", f.manifest, cover, as_bytes(f.sidecar));
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
  });
}

void BM_ReadPackage(benchmark::State& state) {
  Fixture& f = fixture();
  const Bytes cover = to_bytes("%PDF-1.7 locked cover");
  if (!write_package(f.dir / "read.vxseal", f.manifest, cover, as_bytes(f.sidecar)).ok()) {
    state.SkipWithError("cannot write the package");
    return;
  }
  timed(state, "read", f.sidecar.size(), [&] {
    auto p = read_package(f.dir / "read.vxseal");
    if (!p.ok()) state.SkipWithError(p.error().display().c_str());
    benchmark::DoNotOptimize(p);
  });
}

BENCHMARK(BM_EncryptDocument)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GcmPrimitive)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FirstTouch)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DecryptDocument)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WritePackage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadPackage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// `openssl speed -evp aes-256-gcm` at 16 KiB blocks, in bytes per second.
std::optional<double> openssl_gcm_speed() {
  ChildOptions options;
  options.stderr_to = ChildOutput::Discard;
  const auto run = run_child(
      {"openssl", "speed", "-seconds", "3", "-bytes", "16384", "-evp", "aes-256-gcm"}, options);
  if (!run.ok() || !run->succeeded()) return std::nullopt;
  const std::string& text = run->out;
  // The last table line: "AES-256-GCM    3085991.94k" (thousands of bytes per second).
  const auto at = text.rfind("AES-256-GCM");
  if (at == std::string::npos) return std::nullopt;
  double k = 0;
  if (std::sscanf(text.c_str() + at + 11, " %lfk", &k) != 1) return std::nullopt;
  return k * 1000.0;
}

// `gzip -6` of the sidecar bytes, in bytes per second (best of three).
std::optional<double> gzip_speed(const Fixture& f) {
  const auto path = f.dir / "sidecar.json";
  if (!write_file_atomic(path, f.sidecar).ok()) return std::nullopt;
  ChildOptions options;
  options.stdout_to = ChildOutput::Discard;
  options.stderr_to = ChildOutput::Discard;
  double rate = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const auto run = run_child({"gzip", "-6", "-c", path.string()}, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!run.ok() || !run->succeeded()) return std::nullopt;
    rate = std::max(rate, static_cast<double>(f.sidecar.size()) / seconds);
  }
  return rate;
}

void print_row(const char* what, double ours, std::optional<double> reference, const char* ref,
               double target) {
  std::printf("%-30s %8.1f MB/s", what, ours / 1e6);
  if (reference) {
    const double ratio = ours / *reference;
    std::printf("   %-28s %8.1f MB/s   ratio %.2f", ref, *reference / 1e6, ratio);
    // A row without a target (0) is shown for comparison only.
    if (target > 0)
      std::printf(" (target >= %.2f) %s", target, ratio >= target ? "ok" : "BELOW TARGET");
    std::printf("\n");
  } else {
    std::printf("   %s not measured\n", ref);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture& f = fixture();
  const auto openssl = openssl_gcm_speed();
  const auto gzip = gzip_speed(f);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Large documents are sealed on several threads: the figures depend on the cores and on
  // what else the machine runs.
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  std::printf("\n%u cores, load average %.2f %.2f %.2f at the end of the run\n",
              std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  std::printf("%-30s %13s   %-28s %13s\n", "sealing core", "ours", "reference", "");
  auto& b = best();
  if (b.count("encrypt"))
    print_row("document encryption (64 MiB)", b["encrypt"], openssl, "openssl aes-256-gcm 16 KiB",
              0.80);
  if (b.count("primitive"))
    print_row("aes_gcm_encrypt (64 MiB)", b["primitive"], openssl, "openssl aes-256-gcm 16 KiB",
              0.0);
  if (b.count("first_touch"))
    std::printf("%-30s %8.1f MB/s   (a fresh 85 MiB text buffer, small pages)\n",
                "first touch of fresh memory", b["first_touch"] / 1e6);
  if (b.count("decrypt"))
    print_row("document decryption (64 MiB)", b["decrypt"], openssl, "openssl aes-256-gcm 16 KiB",
              0.0);
  // Within 1.5x of gzip's time is a throughput ratio of at least 1/1.5.
  if (b.count("write"))
    print_row("package writing (sidecar)", b["write"], gzip, "gzip -6 (same sidecar)", 1 / 1.5);
  if (b.count("read"))
    print_row("package reading (sidecar)", b["read"], gzip, "gzip -6 (same sidecar)", 0.0);
  return 0;
}
