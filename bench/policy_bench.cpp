// Signed lease requests against the real policy server on loopback, from our own load
// generator: requests per second and latency with 1 and 16 keep-alive connections, on stores
// that start with 10, 1,000 and 10,000 records (half documents, half leases). Every lease is
// a change that is on disk before it is answered; each measured burst starts again from the
// same store.
//
// Then stores of 10,000 and 100,000 past views (a lease and a closed session each, and the
// three audit lines of the lease, the opening and the close): the start-up time, its CPU time
// and the peak and resident memory of the server program started on such a folder, the peak
// and resident memory per view, and a run of leases that spans a checkpoint (the journal's
// changes written into a new store.json), whose slowest lease is set against the run's p99. On
// the store of 100,000 past views, further views (a lease, an opening and a close each) over 16
// connections with the journal's own limit, across the snapshots that it brings: the slowest
// change against the run's p99.
//
// The machine's Ed25519 signing rate (`openssl speed ed25519`, one core) is measured in the
// same run as the limit: a lease is one signature plus the HTTP exchange and the durable save.
// The store lives under the system's temporary folder, or under VX_BENCH_DIR when it is set
// (VX_BENCH_DIR=/dev/shm shows the cost without the disk's flushes).
#include <openssl/hmac.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "bench_records.hpp"
#include "loopback_burst.hpp"
#include "vantrope/policy-server/http.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/process_status.hpp"
#include "vantrope/testing/server_process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace vantrope;
using namespace vantrope::policy;

// Per burst, spread over the connections: 64 on each of 16, so that the burst's first and last
// writes, which cover only the few leases then in flight, weigh little in its rate.
constexpr int kBurstRequests = 1024;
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

// A folder whose store holds `views` past views of one document: each a lease and the
// session that it opened and closed, with their three audit lines in the log.
fs::path history_folder(const fs::path& parent, int views) {
  const fs::path folder = parent / ("history-" + std::to_string(views)) / "policy-server";
  if (!create_private_dirs(folder).ok()) std::abort();
  Store store;
  const UtcTime at = UtcTime::now();
  DeviceRec device{kDeviceId, "bench", kSecret, "admin", at};
  store.devices.emplace(device.device_id, device);
  DocRec doc = bench::locked_document("doc_0", kDeviceId, at);
  doc.groups = {1, 2};
  store.documents.emplace(doc.document_id, doc);
  std::ofstream log(folder / kAuditFile, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < views; ++i) {
    const std::string hex = hex_encode(as_bytes(std::to_string(1000000 + i))).substr(0, 16);
    LeaseRec rec;
    rec.lease.lease_id = "lease_" + std::string(16 - hex.size(), '0') + hex;
    rec.lease.document_id = "doc_0";
    rec.lease.device_id = kDeviceId;
    rec.lease.purpose = "human_view";
    rec.lease.allowed_groups = {1, 2};
    rec.lease.not_before = rec.issued_at = at;
    rec.lease.expires_at = add_seconds(at, 300).value();
    rec.lease.nonce = std::string(32, 'e');
    rec.lease.max_sessions = 1;
    rec.lease.policy_version = 1;
    rec.used_sessions = 1;
    const std::string session_id = "view-" + std::to_string(100000000 + i);
    SessionRec session{session_id, "doc_0", rec.lease.lease_id,         "human_view", "closed",
                       {},         at,      add_seconds(at, 60).value()};
    log << audit_line(
        audit_record(audit_event::kLeaseIssuedHuman, "doc_0", kDeviceId,
                     detail_lease_issued(rec.lease.lease_id, "human_view", rec.lease.expires_at)));
    log << audit_line(audit_record(audit_event::kHumanViewOpened, "doc_0", kDeviceId,
                                   detail_session(session_id)));
    log << audit_line(audit_record(audit_event::kHumanViewClosed, "doc_0", kDeviceId,
                                   detail_session(session_id)));
    store.leases.emplace(rec.lease.lease_id, std::move(rec));
    store.sessions.emplace(session_id, std::move(session));
  }
  if (!write_file_atomic(folder / kStoreFile, store_to_pretty_json(store)).ok()) std::abort();
  const std::vector<char> key(32, 7);
  if (!write_file_atomic(folder / kSigningKeyFile, std::string_view(key.data(), key.size())).ok())
    std::abort();
  return folder;
}

const fs::path& bench_parent() {
  static const vantrope::testing::TempDir dir(
      "vx-policy-history", std::getenv("VX_BENCH_DIR") ? fs::path(std::getenv("VX_BENCH_DIR"))
                                                       : fs::temp_directory_path());
  return dir.path();
}

// The folder for a store of `views` past views, made once per run.
const fs::path& history(int views) {
  static std::map<int, fs::path> folders;
  auto it = folders.find(views);
  if (it == folders.end()) it = folders.emplace(views, history_folder(bench_parent(), views)).first;
  return it->second;
}

struct StartFigures {
  double seconds = 0;
  double cpu_seconds = 0;   // user and system time of the server until it serves
  double peak_kib = 0;      // VmHWM once it serves
  double resident_kib = 0;  // VmRSS once it serves
};

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the command's ")".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The server program started on a copy of the folder: the time until it serves, and its memory.
StartFigures start_server_program(const fs::path& folder) {
  const fs::path copy = folder.parent_path().parent_path() / "start-copy";
  fs::remove_all(copy);
  fs::create_directories(copy);
  for (const auto& entry : fs::directory_iterator(folder))
    fs::copy_file(entry.path(), copy / entry.path().filename());
  const auto start = std::chrono::steady_clock::now();
  vantrope::testing::ServerProcess process(
      std::string(VX_BINARY_DIR) + "/libs/policy-server/vantrope-policy-server",
      {"--folder", copy.string(), "--port", "0"});
  if (!process.port()) std::abort();
  StartFigures figures;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.cpu_seconds = cpu_seconds(process.pid());
  figures.peak_kib = vantrope::testing::status_bytes(process.pid(), "VmHWM") / 1024.0;
  figures.resident_kib = vantrope::testing::status_bytes(process.pid(), "VmRSS") / 1024.0;
  process.terminate();
  process.wait();
  fs::remove_all(copy);
  return figures;
}

std::map<int, StartFigures> g_starts;  // by views

void BM_StartUp(benchmark::State& state) {
  const int views = static_cast<int>(state.range(0));
  const fs::path& folder = history(views);
  StartFigures best;
  for (auto _ : state) {
    const StartFigures figures = start_server_program(folder);
    state.SetIterationTime(figures.seconds);
    if (best.seconds == 0 || figures.seconds < best.seconds) best = figures;
  }
  state.counters["peak_MiB"] = best.peak_kib / 1024;
  state.counters["resident_MiB"] = best.resident_kib / 1024;
  std::lock_guard lock(g_figures_mutex);
  g_starts[views] = best;
}

BENCHMARK(BM_StartUp)
    ->ArgNames({"views"})
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct CheckpointRun {
  std::size_t leases = 0;
  double p50_us = 0;
  double p99_us = 0;
  double slowest_us = 0;
  double checkpoint_s = 0;  // from the first lease until the new store.json is in place
};
std::map<int, CheckpointRun> g_checkpoints;  // by views

// Leases over 16 connections while the journal goes into a new store.json: the journal is
// written anew after 256 KiB, and the run goes on until the new store.json and journal are in
// place, and as long again after.
void BM_LeasesAcrossACheckpoint(benchmark::State& state) {
  const int views = static_cast<int>(state.range(0));
  const fs::path& source = history(views);
  const fs::path folder = source.parent_path().parent_path() / "run-copy" / "policy-server";
  CheckpointRun run;
  for (auto _ : state) {
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(source))
      fs::copy_file(entry.path(), folder / entry.path().filename());
    // What the copy left to write back is not the server's to wait for.
    ::sync();
    auto loaded = load_state(folder);
    if (!loaded.ok()) std::abort();
    vantrope::policy::testing::set_journal_limit(**loaded, 256u << 10);
    ServeOptions options;
    options.port = 0;
    auto server = PolicyServer::start(build_router(std::move(loaded).value()), options);
    if (!server.ok()) std::abort();
    const ino_t store_before = inode_of(folder / kStoreFile);
    std::vector<double> times;
    const auto start = std::chrono::steady_clock::now();
    std::optional<double> done_at;
    double seconds = 0;
    for (int burst = 0; burst < 100000; ++burst) {
      std::vector<std::vector<bench::HttpRequest>> requests;
      for (int c = 0; c < 16; ++c) requests.emplace_back(8, lease_request());
      const bench::Burst b =
          bench::run_burst((*server)->port(), std::move(requests), "lease refused");
      seconds += b.seconds;
      times.insert(times.end(), b.latencies_us.begin(), b.latencies_us.end());
      const double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!done_at && inode_of(folder / kStoreFile) != store_before &&
          !fs::exists(folder / kNextJournalFile))
        done_at = now;
      if (done_at && now > 2 * *done_at) break;
    }
    state.SetIterationTime(seconds);
    (*server)->stop();
    std::sort(times.begin(), times.end());
    run.leases = times.size();
    run.p50_us = times[times.size() / 2];
    run.p99_us = times[times.size() * 99 / 100];
    run.slowest_us = times.back();
    run.checkpoint_s = done_at.value_or(0);
  }
  state.counters["p99_us"] = run.p99_us;
  state.counters["slowest_us"] = run.slowest_us;
  std::lock_guard lock(g_figures_mutex);
  g_checkpoints[views] = run;
}

BENCHMARK(BM_LeasesAcrossACheckpoint)
    ->ArgNames({"views"})
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A signed request of the bench device.
bench::HttpRequest signed_request(http::verb verb, const std::string& target, std::string body) {
  const std::string ts = std::to_string(UtcTime::now().seconds);
  bench::HttpRequest request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set("x-device-id", kDeviceId);
  request.set("x-device-secret", kSecret);
  request.set("x-device-ts", ts);
  request.set("x-device-sig", hmac_hex(kSecret, ts + "|POST|" + target));
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

// One keep-alive connection viewing its own document again and again: a lease, the opening
// of a session under it and its close. Each answer must be 200; `viewed` is called after each
// close, and says whether to go on.
class ViewingConnection {
 public:
  ViewingConnection(boost::asio::io_context& io, std::uint16_t port, std::string document,
                    std::string sessions, std::function<bool()> viewed)
      : stream_(io),
        document_(std::move(document)),
        sessions_(std::move(sessions)),
        viewed_(std::move(viewed)) {
    stream_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // The latency of each request, in microseconds, goes to `times`.
  void run(std::vector<double>& times) {
    times_ = &times;
    lease();
  }

  // This connection's slowest request: its latency, when it was sent and its target.
  double slowest_us() const { return slowest_us_; }
  std::chrono::steady_clock::time_point slowest_at() const { return slowest_at_; }
  const std::string& slowest_target() const { return slowest_target_; }

 private:
  using Clock = std::chrono::steady_clock;

  void lease() {
    exchange(signed_request(http::verb::post, "/v1/documents/" + document_ + "/leases",
                            R"({"purpose":"human_view"})"),
             [this] {
               const auto answer = nlohmann::json::parse(response_.body(), nullptr, false);
               lease_id_ = answer["lease"]["lease_id"].get<std::string>();
               open();
             });
  }

  void open() {
    session_ = sessions_ + std::to_string(views_);
    const nlohmann::json body = {{"lease_id", lease_id_}, {"purpose", "human_view"}};
    exchange(signed_request(http::verb::post, "/v1/sessions/" + session_ + "/open", body.dump()),
             [this] { close(); });
  }

  void close() {
    exchange(signed_request(http::verb::post, "/v1/sessions/" + session_ + "/close", ""), [this] {
      ++views_;
      if (viewed_()) lease();
    });
  }

  void exchange(bench::HttpRequest request, std::function<void()> next) {
    request_ = std::move(request);
    next_ = std::move(next);
    start_ = Clock::now();
    http::async_write(stream_, request_, [this](boost::beast::error_code ec, std::size_t) {
      if (ec) fail(ec.message());
      response_ = {};
      http::async_read(
          stream_, buffer_, response_, [this](boost::beast::error_code ec, std::size_t) {
            if (ec) fail(ec.message());
            if (response_.result_int() != 200)
              fail(std::to_string(response_.result_int()) + " " + response_.body());
            times_->push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start_).count());
            if (times_->back() > slowest_us_) {
              slowest_us_ = times_->back();
              slowest_at_ = start_;
              slowest_target_ = std::string(request_.target());
            }
            next_();
          });
    });
  }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "view refused: %s\n", what.c_str());
    std::abort();
  }

  boost::beast::tcp_stream stream_;
  std::string document_;
  std::string sessions_;
  std::function<bool()> viewed_;
  std::string lease_id_;
  std::string session_;
  int views_ = 0;
  bench::HttpRequest request_;
  std::function<void()> next_;
  boost::beast::flat_buffer buffer_;
  http::response<http::string_body> response_;
  Clock::time_point start_;
  std::vector<double>* times_ = nullptr;
  double slowest_us_ = 0;
  Clock::time_point slowest_at_;
  std::string slowest_target_;
};

struct ViewsRun {
  int views = 0;
  std::size_t changes = 0;
  int snapshots = 0;  // new store.json texts put in place during the run
  double p50_us = 0;
  double p99_us = 0;
  double slowest_us = 0;
  double seconds = 0;
  double load = 0;          // the machine's load average over the last minute, at the end
  double slowest_at_s = 0;  // when the slowest change was sent, from the run's start
  std::string slowest_target;
  std::vector<double> snapshots_at_s;  // when each new store.json was seen in place
};
std::map<std::pair<int, int>, ViewsRun> g_views;  // by (views, snapshots asked for)

constexpr int kViewingConnections = 16;

// Views over 16 connections, each on a document of its own, on the store of 100,000 past views
// with the journal's own limit (the larger of 4 MiB and store.json's size): at least `views`
// views, and on until `snapshots` new store.json texts are in place.
void BM_ViewsOnALargeStore(benchmark::State& state) {
  const int views = static_cast<int>(state.range(0));
  const int snapshots = static_cast<int>(state.range(1));
  const fs::path& source = history(100000);
  const fs::path folder = source.parent_path().parent_path() / "views-copy" / "policy-server";
  ViewsRun run;
  for (auto _ : state) {
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(source))
      fs::copy_file(entry.path(), folder / entry.path().filename());
    ::sync();
    auto loaded = load_state(folder);
    if (!loaded.ok()) std::abort();
    {
      StoreLock lock(**loaded);
      for (int c = 0; c < kViewingConnections; ++c) {
        DocRec doc = bench::locked_document("doc_v" + std::to_string(c), kDeviceId, UtcTime::now());
        doc.groups = {1, 2};
        lock->documents.emplace(doc.document_id, std::move(doc));
      }
      if (!lock.save()) std::abort();
    }
    ServeOptions options;
    options.port = 0;
    auto server = PolicyServer::start(build_router(std::move(loaded).value()), options);
    if (!server.ok()) std::abort();

    ino_t store_now = inode_of(folder / kStoreFile);
    int done = 0;
    int seen = 0;
    std::chrono::steady_clock::time_point start;
    std::vector<double> seen_at;
    const auto viewed = [&] {
      ++done;
      if (const ino_t now = inode_of(folder / kStoreFile); now != store_now) {
        store_now = now;
        ++seen;
        seen_at.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      // Every connection stops once enough are done; the others finish their view first.
      return done < views || seen < snapshots;
    };
    boost::asio::io_context io;
    std::vector<std::unique_ptr<ViewingConnection>> pool;
    std::vector<std::vector<double>> times(kViewingConnections);
    for (int c = 0; c < kViewingConnections; ++c)
      pool.push_back(
          std::make_unique<ViewingConnection>(io, (*server)->port(), "doc_v" + std::to_string(c),
                                              "bench-" + std::to_string(c) + "-", viewed));
    for (int c = 0; c < kViewingConnections; ++c) pool[c]->run(times[c]);
    start = std::chrono::steady_clock::now();
    io.run();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(run.seconds);
    const auto slowest = std::max_element(pool.begin(), pool.end(), [](auto& a, auto& b) {
      return a->slowest_us() < b->slowest_us();
    });
    run.slowest_at_s = std::chrono::duration<double>((*slowest)->slowest_at() - start).count();
    run.slowest_target = (*slowest)->slowest_target();
    run.snapshots_at_s = seen_at;
    pool.clear();
    (*server)->stop();
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    run.views = done;
    run.changes = all.size();
    run.snapshots = seen;
    run.p50_us = all[all.size() / 2];
    run.p99_us = all[all.size() * 99 / 100];
    run.slowest_us = all.back();
    double loads[1] = {0};
    if (::getloadavg(loads, 1) == 1) run.load = loads[0];
  }
  state.counters["p99_us"] = run.p99_us;
  state.counters["slowest_us"] = run.slowest_us;
  std::lock_guard lock(g_figures_mutex);
  g_views[{views, snapshots}] = run;
}

BENCHMARK(BM_ViewsOnALargeStore)
    ->ArgNames({"views", "snapshots"})
    ->Args({12000, 0})
    ->Args({40000, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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

  if (!g_starts.empty()) {
    std::printf("\nThe server program started on a store of past views:\n");
    std::printf("%8s %10s %10s %10s %14s %14s %14s\n", "views", "start s", "CPU s", "peak MiB",
                "peak KiB/view", "resident MiB", "KiB per view");
    const auto empty = g_starts.find(0);
    for (const auto& [views, f] : g_starts) {
      // KiB per view beyond the empty store's.
      const auto per_view = [&](double StartFigures::*kib) {
        return views == 0 || empty == g_starts.end() ? 0 : (f.*kib - empty->second.*kib) / views;
      };
      std::printf("%8d %10.2f %10.2f %10.1f %14.2f %14.1f %14.2f\n", views, f.seconds,
                  f.cpu_seconds, f.peak_kib / 1024, per_view(&StartFigures::peak_kib),
                  f.resident_kib / 1024, per_view(&StartFigures::resident_kib));
    }
    std::printf(
        "(target: at most 3 KiB resident per view; at 100,000 views, a peak of at most\n"
        " 3 KiB per view and a start within 2 s on an idle machine)\n");
  }
  if (!g_checkpoints.empty()) {
    std::printf("\nLeases over 16 connections across a checkpoint:\n");
    std::printf("%8s %8s %10s %10s %12s %10s %14s\n", "views", "leases", "p50 us", "p99 us",
                "slowest us", "slowest/p99", "checkpoint s");
    for (const auto& [views, r] : g_checkpoints)
      std::printf("%8d %8zu %10.0f %10.0f %12.0f %10.1fx %14.2f\n", views, r.leases, r.p50_us,
                  r.p99_us, r.slowest_us, r.slowest_us / r.p99_us, r.checkpoint_s);
    std::printf("(target: the slowest lease within 10x the run's p99)\n");
  }
  if (!g_views.empty()) {
    std::printf(
        "\nViews (lease, open, close) over %d connections on a store of 100,000 past views:\n",
        kViewingConnections);
    std::printf("%8s %8s %10s %8s %8s %10s %12s %12s %6s\n", "views", "changes", "snapshots",
                "p50 us", "p99 us", "slowest us", "slowest/p99", "changes/s", "load");
    for (const auto& [key, r] : g_views)
      std::printf("%8d %8zu %10d %8.0f %8.0f %10.0f %11.1fx %12.0f %6.1f\n", r.views, r.changes,
                  r.snapshots, r.p50_us, r.p99_us, r.slowest_us, r.slowest_us / r.p99_us,
                  static_cast<double>(r.changes) / r.seconds, r.load);
    for (const auto& [key, r] : g_views) {
      std::printf("%8d views: the slowest, %s, sent at %.1f s; snapshots in place at", r.views,
                  r.slowest_target.c_str(), r.slowest_at_s);
      for (const double at : r.snapshots_at_s) std::printf(" %.1f s", at);
      std::printf(" of %.1f s\n", r.seconds);
    }
    std::printf("(target: the slowest change within 10x the run's p99)\n");
  }
  return 0;
}
