// Signed lease requests against the real policy server on loopback, from our own load
// generator: requests per second and latency with 1 and 16 keep-alive connections, on stores
// that start with 10, 1,000 and 10,000 records (half documents, half leases). Every lease is
// a change that is written to store.json before it is answered, so the cost per request grows
// with the store; each measured burst starts again from the same store.
//
// The machine's Ed25519 signing rate (`openssl speed ed25519`, one core) is measured in the
// same run as the limit: a lease is one signature plus the HTTP exchange and the durable save.
// The store lives under the system's temporary folder, or under VX_BENCH_DIR when it is set
// (VX_BENCH_DIR=/dev/shm shows the cost without the disk's flushes).
#include <openssl/hmac.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/beast/http.hpp>

#include "loopback_burst.hpp"
#include "vantrope/policy-server/http.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace vantrope;
using namespace vantrope::policy;

constexpr int kBurstRequests = 128;  // per burst, spread over the connections
const std::string kSecret(64, 'a');
const std::string kDeviceId = "device_00000000000000aa";

std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char out[32];
  unsigned int length = sizeof out;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
  return hex_encode(ByteView(out, length));
}

// One device, records/2 documents and records/2 leases.
std::string store_text(int records) {
  Store store;
  DeviceRec device{kDeviceId, "bench", kSecret, "admin", UtcTime::now()};
  store.devices.emplace(device.device_id, device);
  const int documents = std::max(1, records / 2);
  for (int i = 0; i < documents; ++i) {
    DocRec doc;
    doc.document_id = "doc_" + std::to_string(i);
    doc.label = "Quarterly report " + std::to_string(i);
    doc.sealed_document_digest = std::string(64, 'c');
    doc.state = "LOCKED";
    doc.policy = {true, false, "LOCKED", 300, false, false, true};
    doc.k_policy_b64 = "AAECAwQFBgcICQoLDA0ODwABAgMEBQYHCAkKCwwNDg8=";
    doc.groups = {1, 2};
    doc.owner_device = kDeviceId;
    doc.registered_at = UtcTime::now();
    store.documents.emplace(doc.document_id, doc);
  }
  for (int i = 0; i < records - documents; ++i) {
    LeaseRec rec;
    rec.lease.lease_id = "lease_" + std::to_string(1000000000000000 + i);
    rec.lease.document_id = "doc_" + std::to_string(i % documents);
    rec.lease.device_id = kDeviceId;
    rec.lease.purpose = "human_view";
    rec.lease.allowed_groups = {1, 2};
    rec.lease.not_before = rec.issued_at = UtcTime::now();
    rec.lease.expires_at = add_seconds(rec.issued_at, 300).value();
    rec.lease.nonce = std::string(32, 'e');
    store.leases.emplace(rec.lease.lease_id, rec);
  }
  return store_to_pretty_json(store);
}

std::mutex g_figures_mutex;
std::map<std::pair<int, int>, bench::BurstFigures> g_figures;  // (records, connections)

// The signed lease request that one connection sends again and again.
bench::HttpRequest lease_request() {
  const std::string target = "/v1/documents/doc_0/leases";
  const std::string ts = std::to_string(UtcTime::now().seconds);
  bench::HttpRequest request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.set("x-device-id", kDeviceId);
  request.set("x-device-secret", kSecret);
  request.set("x-device-ts", ts);
  request.set("x-device-sig", hmac_hex(kSecret, ts + "|POST|" + target));
  request.body() = R"({"purpose":"human_view"})";
  request.prepare_payload();
  return request;
}

void BM_SignedLeases(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  const std::string base = store_text(records);
  // VX_BENCH_DIR chooses the file system that the store is written to.
  const char* parent = std::getenv("VX_BENCH_DIR");
  const vantrope::testing::TempDir folder("vx-policy-bench",
                                          parent ? fs::path(parent) : fs::temp_directory_path());
  const fs::path server_folder = folder.path() / "policy-server";
  if (!create_private_dirs(server_folder).ok()) std::abort();

  bench::BurstTotals totals;
  for (auto _ : state) {
    // Each burst starts from the same store.
    if (!write_file_atomic(server_folder / kStoreFile, base).ok()) std::abort();
    auto loaded = load_state(server_folder);
    if (!loaded.ok()) std::abort();
    ServeOptions options;
    options.port = 0;
    auto server = PolicyServer::start(build_router(std::move(loaded).value()), options);
    if (!server.ok()) std::abort();

    const int per_connection = kBurstRequests / connections;
    std::vector<std::vector<bench::HttpRequest>> requests;
    for (int c = 0; c < connections; ++c) requests.emplace_back(per_connection, lease_request());
    const bench::Burst burst =
        bench::run_burst((*server)->port(), std::move(requests), "lease refused");
    state.SetIterationTime(burst.seconds);
    totals.add(burst);
    (*server)->stop();
  }

  const bench::BurstFigures figures = totals.figures();
  state.SetItemsProcessed(static_cast<std::int64_t>(figures.requests));
  state.counters["leases_per_s"] = figures.requests_per_second;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  std::lock_guard lock(g_figures_mutex);
  g_figures[{records, connections}] = figures;
}

BENCHMARK(BM_SignedLeases)
    ->ArgNames({"records", "connections"})
    ->ArgsProduct({{10, 1000, 10000}, {1, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// Signatures per second on one core, from `openssl speed ed25519`.
std::optional<double> openssl_sign_rate() {
  ChildOptions options;
  options.stderr_to = ChildOutput::Discard;
  const auto run = run_child({"openssl", "speed", "-seconds", "3", "ed25519"}, options);
  if (!run.ok()) return std::nullopt;
  const std::string& text = run->out;
  // "253 bits EdDSA (Ed25519)   0.0000s   0.0001s  33668.0  12794.0": sign/s, verify/s.
  std::smatch match;
  const std::regex line(R"(\(Ed25519\)\s+\S+s\s+\S+s\s+([0-9.]+)\s+([0-9.]+))");
  if (!std::regex_search(text, match, line)) return std::nullopt;
  return std::stod(match[1].str());
}

}  // namespace

int main(int argc, char** argv) {
  const auto sign_rate = openssl_sign_rate();
  if (sign_rate)
    std::printf("Ed25519 signing rate, one core (openssl speed ed25519): %.0f sign/s\n\n",
                *sign_rate);
  else
    std::printf("openssl speed ed25519 could not be run\n\n");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nSigned lease requests, bursts of %d from a fresh copy of the store:\n",
              kBurstRequests);
  std::printf("%8s %5s %12s %10s %10s %14s %8s\n", "records", "conns", "leases/s", "p50 us",
              "p99 us", "us per lease", "growth");
  for (const int connections : {1, 16}) {
    const auto base = g_figures.find({10, connections});
    for (const int records : {10, 1000, 10000}) {
      const auto it = g_figures.find({records, connections});
      if (it == g_figures.end()) continue;
      const bench::BurstFigures& f = it->second;
      const double growth =
          base == g_figures.end() ? 0 : f.us_per_request / base->second.us_per_request;
      std::printf("%8d %5d %12.0f %10.0f %10.0f %14.1f %7.1fx\n", records, connections,
                  f.requests_per_second, f.p50_us, f.p99_us, f.us_per_request, growth);
    }
  }
  const auto target = g_figures.find({10, 16});
  if (sign_rate && target != g_figures.end()) {
    const double share = 100.0 * target->second.requests_per_second / *sign_rate;
    std::printf(
        "\n10 records, 16 connections: %.0f leases/s = %.1f %% of the signing rate "
        "(target at least 25 %%)\n",
        target->second.requests_per_second, share);
  }
  return 0;
}
