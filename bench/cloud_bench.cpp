// Device registrations and invitation claims against the real cloud server on loopback, from
// our own load generator: changes per second and latency with 1 and 16 keep-alive connections,
// on stores that start with 1,000 and 20,000 workspaces (each with its admin device). Every
// registration makes a workspace, a device and a member; every claim counts a use of the
// invitation and gives the document to a device of another workspace. Each is a change that is
// on disk before it is answered; what it costs should not grow with the store. Each measured
// burst starts again from the same store.
//
// Reads after a history of past views: a signed request (GET /v1/workspaces), GET /v1/documents
// while a document is open and GET /v1/audit, each by the workspace's admin on a store and an
// audit log that hold 1,000 and 100,000 past views (a lease, a closed session and three audit
// lines each) by recipients of the document, ten views each. What they cost should follow the
// live state, not the history.
//
// The admin's audit read after a recipient with an open view has sent 40 searches whose bodies
// fill the body limit with pages: what one line holds and what one answer holds are bounded,
// so the read stays fast whatever a recipient sends.
//
// Views beside lists: workspace org_0 holds 20,000 documents, workspace org_1 one; the device of
// org_1 views its document (a lease, an opening and a close, one after another) for a few
// seconds, alone and while two threads of the same device list its documents. A list costs
// what the device may see: its views' p99 should stay within 3x of the run without the lists.
//
// The audit read of an admin whose workspace has three events, with 1,000,000 lines (about 200
// MiB) of another workspace's history in the log: what the read costs, what the log's index
// takes for each line and for the start-up, and a third workspace's document reads alone and
// while 20 connections send that audit read at once. The read follows what its caller may
// see: within 50 ms, and the document reads' p99 within 3x of alone.
//
// The store lives under the system's temporary folder, or under VX_BENCH_DIR when it is set
// (VX_BENCH_DIR=/dev/shm shows the cost without the disk's flushes).
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "audit_index.hpp"
#include "bench_records.hpp"
#include "cloud_routes.hpp"
#include "cloud_tokens.hpp"
#include "loopback_burst.hpp"
#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/body_reader.hpp"
#include "vantrope/policy-server/http.hpp"
#include "vantrope/policy-server/request_signing.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace vantrope;
using namespace vantrope::policy;

constexpr int kBurstRequests = 128;  // per burst, spread over the connections
const std::string kInvitationCode = "BNCH-0000-0000-0000";

std::string number(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", i);
  return text;
}
std::string workspace_id(int i) { return "org_" + number(i); }
std::string device_id(int i) { return "device_" + number(i); }
std::string device_secret(int i) { return std::string(58, 'a') + number(i); }

// `workspaces` workspaces, each with one admin device; the first also holds doc_0 and an
// invitation to it that never runs out.
std::string store_text(int workspaces) {
  Store store;
  const UtcTime now = UtcTime::now();
  for (int i = 0; i < workspaces; ++i) {
    const std::string org = workspace_id(i);
    const std::string device = device_id(i);
    store.devices.emplace(device, DeviceRec{device, "bench pc " + number(i), device_secret(i),
                                            std::string(kRoleAdmin), now});
    store.workspaces.emplace(
        org, WorkspaceRec{org, "bench pc " + number(i) + "의 워크스페이스", device, now});
    store.members.emplace(member_key(org, device),
                          MemberRec{org, device, std::string(kRoleAdmin), now, std::nullopt});
  }
  store.documents.emplace("doc_0", bench::locked_document("doc_0", device_id(0), now));
  store.document_workspaces.emplace("doc_0", DocWorkspaceRec{"doc_0", workspace_id(0)});
  InvitationRec invitation;
  invitation.code_sha256 = cloud::token_digest(kInvitationCode);
  invitation.document_id = "doc_0";
  invitation.organization_id = workspace_id(0);
  invitation.max_uses = 4000000000u;
  invitation.expires_at = add_seconds(now, 30 * 86400).value();
  invitation.created_by = device_id(0);
  invitation.created_at = now;
  store.invitations.emplace(invitation.code_sha256, invitation);
  return store_to_pretty_json(store);
}

enum class Kind { Registration, Claim };

// The request of the n-th change of a burst. A claim comes from the admin device of workspace
// n + 1, which has not got the document yet, signed in the cloud form with a fresh nonce.
bench::HttpRequest change_request(Kind kind, int n) {
  bench::HttpRequest request;
  request.version(11);
  request.method(http::verb::post);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  if (kind == Kind::Registration) {
    request.target("/v1/devices/register");
    request.body() = R"({"device_name":"new pc )" + number(n) + R"(","enrollment_token":""})";
  } else {
    const std::string target = "/v1/documents/doc_0/claim";
    const std::string body = R"({"invitation_code":")" + kInvitationCode + R"("})";
    const std::string ts = std::to_string(UtcTime::now().seconds);
    const std::string nonce = core::random_hex(16);
    const std::string workspace = workspace_id(n + 1);
    request.target(target);
    request.set("x-device-id", device_id(n + 1));
    request.set("x-device-ts", ts);
    request.set("x-organization-id", workspace);
    request.set("x-request-nonce", nonce);
    request.set("x-device-sig",
                sign_text(device_secret(n + 1), remote_signing_text(workspace, "POST", target, ts,
                                                                    nonce, as_bytes(body))));
    request.body() = body;
  }
  request.prepare_payload();
  return request;
}

std::mutex g_figures_mutex;
// (kind, workspaces, connections)
std::map<std::tuple<Kind, int, int>, bench::BurstFigures> g_figures;

void run_changes(benchmark::State& state, Kind kind) {
  const int workspaces = static_cast<int>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  const std::string base = store_text(workspaces);
  // VX_BENCH_DIR chooses the file system that the store is written to.
  const char* parent = std::getenv("VX_BENCH_DIR");
  const vantrope::testing::TempDir folder("vx-cloud-bench",
                                          parent ? fs::path(parent) : fs::temp_directory_path());
  const fs::path server_folder = folder.path() / "cloud-server";
  if (!create_private_dirs(server_folder).ok()) std::abort();

  bench::BurstTotals totals;
  for (auto _ : state) {
    // Each burst starts from the same store, without the journal of the one before.
    std::error_code ec;
    fs::remove(server_folder / kJournalFile, ec);
    if (!write_file_atomic(server_folder / kStoreFile, base).ok()) std::abort();
    auto loaded = cloud::load_cloud_state(server_folder);
    if (!loaded.ok()) std::abort();
    ServeOptions options;
    options.port = 0;
    auto server =
        PolicyServer::start(cloud::build_cloud_router(std::move(loaded).value()), options);
    if (!server.ok()) std::abort();
    // The start-up rewrites store.json whole; that writing back stays out of the burst's flushes.
    ::sync();

    const int per_connection = kBurstRequests / connections;
    std::vector<std::vector<bench::HttpRequest>> requests(connections);
    for (int c = 0; c < connections; ++c)
      for (int i = 0; i < per_connection; ++i)
        requests[c].push_back(change_request(kind, c * per_connection + i));
    const bench::Burst burst =
        bench::run_burst((*server)->port(), std::move(requests), "change refused");
    state.SetIterationTime(burst.seconds);
    totals.add(burst);
    (*server)->stop();
  }

  const bench::BurstFigures figures = totals.figures();
  state.SetItemsProcessed(static_cast<std::int64_t>(figures.requests));
  state.counters["changes_per_s"] = figures.requests_per_second;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  std::lock_guard lock(g_figures_mutex);
  g_figures[{kind, workspaces, connections}] = figures;
}

void BM_Registrations(benchmark::State& state) { run_changes(state, Kind::Registration); }
void BM_Claims(benchmark::State& state) { run_changes(state, Kind::Claim); }

BENCHMARK(BM_Registrations)
    ->ArgNames({"workspaces", "connections"})
    ->ArgsProduct({{1000, 20000}, {1, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_Claims)
    ->ArgNames({"workspaces", "connections"})
    ->ArgsProduct({{1000, 20000}, {1, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// ---- Reads after a history of views ----

constexpr int kViewsPerRecipient = 10;

enum class Read { Signed, Documents, Audit };
const char* read_name(Read read) {
  switch (read) {
    case Read::Signed:
      return "signed request";
    case Read::Documents:
      return "documents";
    case Read::Audit:
      return "audit";
  }
  return "";
}

std::string recipient_id(int i) { return "recipient_" + number(i); }

// Workspace org_0 with its admin, doc_0 viewed `views` times two days ago by recipients, and
// doc_1 open now in a view whose lease runs. Returns the store's text; the audit log's lines
// are written to `audit`.
std::string history_store(int views, const fs::path& audit) {
  Store store;
  const UtcTime now = UtcTime::now();
  const UtcTime then = UtcTime::from_unix(now.seconds - 2 * 86400);
  const std::string org = workspace_id(0);
  const std::string admin = device_id(0);
  store.devices.emplace(
      admin, DeviceRec{admin, "bench admin", device_secret(0), std::string(kRoleAdmin), then});
  store.workspaces.emplace(org, WorkspaceRec{org, "bench admin의 워크스페이스", admin, then});
  store.members.emplace(member_key(org, admin),
                        MemberRec{org, admin, std::string(kRoleAdmin), then, std::nullopt});
  for (const std::string id : {"doc_0", "doc_1"}) {
    DocRec doc = bench::locked_document(id, admin, then);
    if (id == "doc_1") doc.state = "OPEN_HUMAN";
    store.documents.emplace(id, doc);
    store.document_workspaces.emplace(id, DocWorkspaceRec{id, org});
  }
  std::ofstream log(audit, std::ios::binary | std::ios::trunc);
  const auto view = [&](int n, const std::string& device, const std::string& document, UtcTime at,
                        bool open) {
    Lease lease;
    lease.lease_id = "lease_" + number(n);
    lease.document_id = document;
    lease.device_id = device;
    lease.purpose = std::string(kPurposeHumanView);
    lease.not_before = at;
    lease.expires_at = add_seconds(at, open ? 86400 : 300).value();
    lease.nonce = std::string(32, 'e');
    store.leases.emplace(lease.lease_id, LeaseRec{lease, 1, at});
    SessionRec session;
    session.session_id = "sess_" + number(n);
    session.document_id = document;
    session.lease_id = lease.lease_id;
    session.purpose = std::string(kPurposeHumanView);
    session.status = open ? "open" : "closed";
    session.opened_at = at;
    if (!open) session.closed_at = add_seconds(at, 60).value();
    store.sessions.emplace(session.session_id, session);
    log << audit_line(
               audit_record(audit_event::kLeaseIssuedHuman, document, device,
                            detail_lease_issued(lease.lease_id, lease.purpose, lease.expires_at)))
        << audit_line(audit_record(audit_event::kHumanViewOpened, document, device,
                                   detail_session(session.session_id)));
    if (!open)
      log << audit_line(audit_record(audit_event::kHumanViewClosed, document, device,
                                     detail_session(session.session_id)));
  };
  for (int r = 0; r * kViewsPerRecipient < views; ++r) {
    const std::string device = recipient_id(r);
    store.devices.emplace(device, DeviceRec{device, "recipient pc", device_secret(r + 1),
                                            std::string(kRoleMember), then});
    store.members.emplace(member_key(org, device),
                          MemberRec{org, device, std::string(kRoleRecipient), then, std::nullopt});
    store.grants.emplace(
        grant_key("doc_0", device),
        GrantRec{"doc_0", device, std::string(64, 'f'), then, std::nullopt, 0, kViewsPerRecipient});
  }
  for (int n = 0; n < views; ++n)
    view(n, recipient_id(n / kViewsPerRecipient), "doc_0", then, false);
  view(views, admin, "doc_1", now, true);
  return store_to_pretty_json(store);
}

bench::HttpRequest read_request(Read read) {
  const std::string target = read == Read::Signed      ? "/v1/workspaces"
                             : read == Read::Documents ? "/v1/documents"
                                                       : "/v1/audit";
  bench::HttpRequest request;
  request.version(11);
  request.method(http::verb::get);
  request.target(target);
  request.set(http::field::host, "127.0.0.1");
  const std::string ts = std::to_string(UtcTime::now().seconds);
  const std::string nonce = core::random_hex(16);
  request.set("x-device-id", device_id(0));
  request.set("x-device-ts", ts);
  request.set("x-organization-id", workspace_id(0));
  request.set("x-request-nonce", nonce);
  request.set("x-device-sig",
              sign_text(device_secret(0),
                        remote_signing_text(workspace_id(0), "GET", target, ts, nonce, {})));
  request.prepare_payload();
  return request;
}

// One server at a time, on the history of the rows being measured.
struct HistoryServer {
  int views = 0;
  std::unique_ptr<vantrope::testing::TempDir> folder;
  std::unique_ptr<PolicyServer> server;
};
HistoryServer g_history;

std::uint16_t history_port(int views) {
  if (g_history.server && g_history.views == views) return g_history.server->port();
  if (g_history.server) g_history.server->stop();
  g_history = {};
  const char* parent = std::getenv("VX_BENCH_DIR");
  g_history.views = views;
  g_history.folder = std::make_unique<vantrope::testing::TempDir>(
      "vx-cloud-bench", parent ? fs::path(parent) : fs::temp_directory_path());
  const fs::path server_folder = g_history.folder->path() / "cloud-server";
  if (!create_private_dirs(server_folder).ok()) std::abort();
  if (!write_file_atomic(server_folder / kStoreFile,
                         history_store(views, server_folder / kAuditFile))
           .ok())
    std::abort();
  auto loaded = cloud::load_cloud_state(server_folder);
  if (!loaded.ok()) std::abort();
  {
    // The start-up leaves no document open: doc_1 is open again, as its open session says.
    StoreLock lock(**loaded);
    lock->documents.at("doc_1").state = "OPEN_HUMAN";
    if (!lock.save()) std::abort();
  }
  ServeOptions options;
  options.port = 0;
  auto server = PolicyServer::start(cloud::build_cloud_router(std::move(loaded).value()), options);
  if (!server.ok()) std::abort();
  g_history.server = std::move(server).value();
  ::sync();
  return g_history.server->port();
}

// (read, views, connections)
std::map<std::tuple<Read, int, int>, bench::BurstFigures> g_read_figures;

void BM_ReadsAfterViews(benchmark::State& state) {
  const auto read = static_cast<Read>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  const int views = static_cast<int>(state.range(2));
  const std::uint16_t port = history_port(views);
  bench::BurstTotals totals;
  for (auto _ : state) {
    const int per_connection = kBurstRequests / connections;
    std::vector<std::vector<bench::HttpRequest>> requests(connections);
    for (int c = 0; c < connections; ++c)
      for (int i = 0; i < per_connection; ++i) requests[c].push_back(read_request(read));
    const bench::Burst burst = bench::run_burst(port, std::move(requests), "read refused");
    state.SetIterationTime(burst.seconds);
    totals.add(burst);
  }
  const bench::BurstFigures figures = totals.figures();
  state.SetItemsProcessed(static_cast<std::int64_t>(figures.requests));
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  // The machine is shared: each row keeps its best run.
  std::lock_guard lock(g_figures_mutex);
  const auto [it, added] = g_read_figures.try_emplace({read, views, connections}, figures);
  if (!added && figures.us_per_request < it->second.us_per_request) it->second = figures;
}

BENCHMARK(BM_ReadsAfterViews)
    ->ArgNames({"read", "connections", "views"})
    // The first argument varies fastest: each history is built once.
    ->ArgsProduct({{static_cast<int>(Read::Signed), static_cast<int>(Read::Documents),
                    static_cast<int>(Read::Audit)},
                   {1, 16},
                   {1000, 100000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Repetitions(5);

void print_reads() {
  std::printf(
      "\nReads by the admin after past views (a lease, a closed session, three audit lines "
      "each), the best of the runs:\n");
  std::printf("%-15s %12s %5s %12s %10s %10s %16s %8s\n", "read", "past views", "conns",
              "requests/s", "p50 us", "p99 us", "us per request", "growth");
  for (const Read read : {Read::Signed, Read::Documents, Read::Audit}) {
    for (const int connections : {1, 16}) {
      const auto base = g_read_figures.find({read, 1000, connections});
      for (const int views : {1000, 100000}) {
        const auto it = g_read_figures.find({read, views, connections});
        if (it == g_read_figures.end()) continue;
        const bench::BurstFigures& f = it->second;
        const double growth =
            base == g_read_figures.end() ? 0 : f.us_per_request / base->second.us_per_request;
        std::printf("%-15s %12d %5d %12.0f %10.0f %10.0f %16.1f %7.2fx\n", read_name(read), views,
                    connections, f.requests_per_second, f.p50_us, f.p99_us, f.us_per_request,
                    growth);
      }
    }
  }
  std::printf("\nTarget: each read at 100,000 past views within 1.5x of that at 1,000.\n");
}

// ---- The audit read after a recipient's largest searches ----

constexpr int kLargeSearches = 40;

bench::HttpRequest signed_request(http::verb method, const std::string& target,
                                  const std::string& device, const std::string& secret,
                                  std::string body = {}) {
  bench::HttpRequest request;
  request.version(11);
  request.method(method);
  request.target(target);
  request.set(http::field::host, "127.0.0.1");
  if (method == http::verb::post) request.set(http::field::content_type, "application/json");
  const std::string ts = std::to_string(UtcTime::now().seconds);
  const std::string nonce = core::random_hex(16);
  request.set("x-device-id", device);
  request.set("x-device-ts", ts);
  request.set("x-organization-id", workspace_id(0));
  request.set("x-request-nonce", nonce);
  request.set(
      "x-device-sig",
      sign_text(secret, remote_signing_text(workspace_id(0), std::string(http::to_string(method)),
                                            target, ts, nonce, as_bytes(body))));
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

// A search body filled to the body limit: every page a view can have, then pages again.
std::string largest_search_body() {
  std::string body = R"({"hits":300,"query_fp":"bench","pages":[)";
  for (std::uint64_t n = 0; body.size() < kBodyLimit - 16; ++n)
    body += std::to_string(n % 70000) + ",";
  body.back() = ']';
  return body + "}";
}

struct LargeSearchServer {
  std::unique_ptr<vantrope::testing::TempDir> folder;
  std::unique_ptr<PolicyServer> server;
  std::size_t answer_bytes = 0;
  std::size_t log_bytes = 0;
};
LargeSearchServer g_large;

// The admin of org_0 with doc_0, and a recipient of it whose view is open; the recipient has
// sent its searches once the server answers.
std::uint16_t large_search_port() {
  if (g_large.server) return g_large.server->port();
  const char* parent = std::getenv("VX_BENCH_DIR");
  g_large.folder = std::make_unique<vantrope::testing::TempDir>(
      "vx-cloud-bench", parent ? fs::path(parent) : fs::temp_directory_path());
  const fs::path server_folder = g_large.folder->path() / "cloud-server";
  if (!create_private_dirs(server_folder).ok()) std::abort();
  Store store;
  const UtcTime now = UtcTime::now();
  const std::string org = workspace_id(0);
  const std::string admin = device_id(0);
  const std::string recipient = recipient_id(0);
  store.devices.emplace(
      admin, DeviceRec{admin, "bench admin", device_secret(0), std::string(kRoleAdmin), now});
  store.devices.emplace(recipient, DeviceRec{recipient, "recipient pc", device_secret(1),
                                             std::string(kRoleMember), now});
  store.workspaces.emplace(org, WorkspaceRec{org, "bench admin의 워크스페이스", admin, now});
  store.members.emplace(member_key(org, admin),
                        MemberRec{org, admin, std::string(kRoleAdmin), now, std::nullopt});
  store.members.emplace(member_key(org, recipient),
                        MemberRec{org, recipient, std::string(kRoleRecipient), now, std::nullopt});
  store.grants.emplace(grant_key("doc_0", recipient),
                       GrantRec{"doc_0", recipient, std::string(64, 'f'), now, std::nullopt, 0, 1});
  store.documents.emplace("doc_0", bench::locked_document("doc_0", admin, now));
  store.document_workspaces.emplace("doc_0", DocWorkspaceRec{"doc_0", org});
  Lease lease;
  lease.lease_id = "lease_0";
  lease.document_id = "doc_0";
  lease.device_id = recipient;
  lease.purpose = std::string(kPurposeHumanView);
  lease.not_before = now;
  lease.expires_at = add_seconds(now, 86400).value();
  lease.nonce = std::string(32, 'e');
  store.leases.emplace(lease.lease_id, LeaseRec{lease, 1, now});
  SessionRec session;
  session.session_id = "sess_0";
  session.document_id = "doc_0";
  session.lease_id = lease.lease_id;
  session.purpose = std::string(kPurposeHumanView);
  session.status = "open";
  session.opened_at = now;
  store.sessions.emplace(session.session_id, session);
  if (!write_file_atomic(server_folder / kStoreFile, store_to_pretty_json(store)).ok())
    std::abort();
  auto loaded = cloud::load_cloud_state(server_folder);
  if (!loaded.ok()) std::abort();
  ServeOptions options;
  options.port = 0;
  auto server = PolicyServer::start(cloud::build_cloud_router(std::move(loaded).value()), options);
  if (!server.ok()) std::abort();
  g_large.server = std::move(server).value();
  const std::uint16_t port = g_large.server->port();
  const std::string body = largest_search_body();
  std::vector<std::vector<bench::HttpRequest>> searches(1);
  for (int n = 0; n < kLargeSearches; ++n)
    searches[0].push_back(signed_request(http::verb::post, "/v1/sessions/sess_0/search", recipient,
                                         device_secret(1), body));
  (void)bench::run_burst(port, std::move(searches), "search refused");
  g_large.log_bytes = fs::file_size(server_folder / kAuditFile);
  {
    // The answer's size, read once the way the page reads it.
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::write(stream, signed_request(http::verb::get, "/v1/audit", admin, device_secret(0)));
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(stream, buffer, parser);
    g_large.answer_bytes = parser.get().body().size();
  }
  ::sync();
  return port;
}

std::optional<bench::BurstFigures> g_large_figures;

void BM_AuditAfterLargeSearches(benchmark::State& state) {
  const std::uint16_t port = large_search_port();
  bench::BurstTotals totals;
  for (auto _ : state) {
    std::vector<std::vector<bench::HttpRequest>> requests(1);
    requests[0].push_back(
        signed_request(http::verb::get, "/v1/audit", device_id(0), device_secret(0)));
    const bench::Burst burst = bench::run_burst(port, std::move(requests), "audit refused");
    state.SetIterationTime(burst.seconds);
    totals.add(burst);
  }
  const bench::BurstFigures figures = totals.figures();
  state.counters["p50_us"] = figures.p50_us;
  // The machine is shared: the row keeps its best run.
  if (!g_large_figures || figures.us_per_request < g_large_figures->us_per_request)
    g_large_figures = figures;
}

BENCHMARK(BM_AuditAfterLargeSearches)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);

void print_large_searches() {
  if (!g_large_figures) return;
  std::printf(
      "\nThe admin's audit read after %d searches of a recipient, each body %zu bytes of pages, "
      "the best of the runs:\n",
      kLargeSearches, kBodyLimit);
  std::printf("%12s %14s %14s %10s\n", "log MiB", "answer MiB", "ms per read", "p50 ms");
  std::printf("%12.1f %14.2f %14.1f %10.1f\n", static_cast<double>(g_large.log_bytes) / 1048576.0,
              static_cast<double>(g_large.answer_bytes) / 1048576.0,
              g_large_figures->us_per_request / 1000.0, g_large_figures->p50_us / 1000.0);
  std::printf("\nTarget: the read within 2 s, its answer at most 8 MiB.\n");
}

// ---- Views beside another workspace's lists ----

constexpr int kCrowdedDocuments = 20000;
constexpr auto kViewRun = std::chrono::seconds(5);
const std::string kViewedDocument = "doc_b";

// org_0 with its admin and kCrowdedDocuments documents; org_1 with its admin, device_000001,
// and its one document.
std::string crowded_store() {
  Store store;
  const UtcTime now = UtcTime::now();
  for (int i = 0; i < 2; ++i) {
    const std::string org = workspace_id(i);
    const std::string device = device_id(i);
    store.devices.emplace(device, DeviceRec{device, "bench pc " + number(i), device_secret(i),
                                            std::string(kRoleAdmin), now});
    store.workspaces.emplace(org, WorkspaceRec{org, "bench pc " + number(i), device, now});
    store.members.emplace(member_key(org, device),
                          MemberRec{org, device, std::string(kRoleAdmin), now, std::nullopt});
  }
  for (int i = 0; i < kCrowdedDocuments; ++i) {
    const std::string id = "doc_" + number(i);
    store.documents.emplace(id, bench::locked_document(id, device_id(0), now));
    store.document_workspaces.emplace(id, DocWorkspaceRec{id, workspace_id(0)});
  }
  store.documents.emplace(kViewedDocument,
                          bench::locked_document(kViewedDocument, device_id(1), now));
  store.document_workspaces.emplace(kViewedDocument,
                                    DocWorkspaceRec{kViewedDocument, workspace_id(1)});
  return store_to_pretty_json(store);
}

// A keep-alive connection whose requests the device of workspace `n` signs in the cloud form.
class SignedConnection {
 public:
  SignedConnection(std::uint16_t port, int n) : stream_(io_), n_(n) {
    stream_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // The answer's body, after the time it took is added to `times` (in microseconds); a
  // refusal ends the program. With `busy`, a 503 answer is counted there instead, and its time
  // left out.
  std::string send(http::verb method, const std::string& target, const std::string& body,
                   std::vector<double>& times, std::size_t* busy = nullptr) {
    const std::string method_text(http::to_string(method));
    const std::string ts = std::to_string(UtcTime::now().seconds);
    const std::string nonce = core::random_hex(16);
    bench::HttpRequest request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (method == http::verb::post) {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
    }
    request.set("x-device-id", device_id(n_));
    request.set("x-device-ts", ts);
    request.set("x-organization-id", workspace_id(n_));
    request.set("x-request-nonce", nonce);
    request.set(
        "x-device-sig",
        sign_text(device_secret(n_), remote_signing_text(workspace_id(n_), method_text, target, ts,
                                                         nonce, as_bytes(request.body()))));
    request.prepare_payload();
    const auto start = std::chrono::steady_clock::now();
    http::write(stream_, request);
    http::response<http::string_body> response;
    http::read(stream_, buffer_, response);
    if (busy != nullptr && response.result_int() == 503) {
      ++*busy;
      return {};
    }
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (response.result_int() != 200) {
      std::fprintf(stderr, "%s %s refused: %u %s\n", method_text.c_str(), target.c_str(),
                   response.result_int(), response.body().c_str());
      std::abort();
    }
    return std::move(response.body());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  int n_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

struct ViewFigures {
  std::size_t views = 0;
  double seconds = 0;
  double lease_p99_us = 0, open_p99_us = 0, close_p99_us = 0;
  std::size_t lists = 0;
  double list_p50_us = 0, list_p99_us = 0;
};
std::map<int, ViewFigures> g_view_figures;  // by listing threads

void BM_ViewsBesideLists(benchmark::State& state) {
  const int listers = static_cast<int>(state.range(0));
  const char* parent = std::getenv("VX_BENCH_DIR");
  const vantrope::testing::TempDir folder("vx-cloud-bench",
                                          parent ? fs::path(parent) : fs::temp_directory_path());
  const fs::path server_folder = folder.path() / "cloud-server";
  if (!create_private_dirs(server_folder).ok()) std::abort();
  if (!write_file_atomic(server_folder / kStoreFile, crowded_store()).ok()) std::abort();
  auto loaded = cloud::load_cloud_state(server_folder);
  if (!loaded.ok()) std::abort();
  ServeOptions options;
  options.port = 0;
  auto server = PolicyServer::start(cloud::build_cloud_router(std::move(loaded).value()), options);
  if (!server.ok()) std::abort();
  const std::uint16_t port = (*server)->port();
  ::sync();

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> list_times(listers);
    std::vector<std::thread> threads;
    for (int t = 0; t < listers; ++t)
      threads.emplace_back([&, t] {
        SignedConnection connection(port, 1);
        while (!stop) {
          const auto answer = nlohmann::json::parse(
              connection.send(http::verb::get, "/v1/documents", "", list_times[t]));
          if (answer["documents"].size() != 1) std::abort();
        }
      });
    SignedConnection viewer(port, 1);
    std::vector<double> lease_times, open_times, close_times;
    const auto start = std::chrono::steady_clock::now();
    std::size_t views = 0;
    while (std::chrono::steady_clock::now() - start < kViewRun) {
      const auto lease = nlohmann::json::parse(
          viewer.send(http::verb::post, "/v1/documents/" + kViewedDocument + "/leases",
                      R"({"purpose":"human_view"})", lease_times));
      const std::string session = "sess_" + core::random_hex(8);
      const nlohmann::json open = {{"lease_id", lease["lease"]["lease_id"]},
                                   {"purpose", "human_view"}};
      viewer.send(http::verb::post, "/v1/sessions/" + session + "/open", open.dump(), open_times);
      viewer.send(http::verb::post, "/v1/sessions/" + session + "/close", "{}", close_times);
      ++views;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (std::thread& thread : threads) thread.join();
    state.SetIterationTime(seconds);

    ViewFigures f;
    f.views = views;
    f.seconds = seconds;
    f.lease_p99_us = percentile(lease_times, 0.99);
    f.open_p99_us = percentile(open_times, 0.99);
    f.close_p99_us = percentile(close_times, 0.99);
    std::vector<double> all_lists;
    for (const auto& times : list_times)
      all_lists.insert(all_lists.end(), times.begin(), times.end());
    f.lists = all_lists.size();
    f.list_p50_us = percentile(all_lists, 0.5);
    f.list_p99_us = percentile(all_lists, 0.99);
    state.counters["views_per_s"] = static_cast<double>(views) / seconds;
    state.counters["lease_p99_us"] = f.lease_p99_us;
    state.counters["close_p99_us"] = f.close_p99_us;
    std::lock_guard lock(g_figures_mutex);
    g_view_figures[listers] = f;
  }
  (*server)->stop();
}

BENCHMARK(BM_ViewsBesideLists)
    ->ArgNames({"listers"})
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void print_views() {
  if (g_view_figures.empty()) return;
  std::printf(
      "\nViews of org_1's one document while its device lists its documents, org_0 holding "
      "%d documents:\n",
      kCrowdedDocuments);
  std::printf("%8s %8s %9s %14s %13s %14s %8s %12s %12s\n", "listers", "views", "views/s",
              "lease p99 us", "open p99 us", "close p99 us", "lists", "list p50 us", "list p99 us");
  for (const auto& [listers, f] : g_view_figures)
    std::printf("%8d %8zu %9.0f %14.0f %13.0f %14.0f %8zu %12.0f %12.0f\n", listers, f.views,
                static_cast<double>(f.views) / f.seconds, f.lease_p99_us, f.open_p99_us,
                f.close_p99_us, f.lists, f.list_p50_us, f.list_p99_us);
  const auto alone = g_view_figures.find(0);
  const auto beside = g_view_figures.find(2);
  if (alone != g_view_figures.end() && beside != g_view_figures.end())
    std::printf("p99 beside the lists / alone: lease %.2fx, open %.2fx, close %.2fx\n",
                beside->second.lease_p99_us / alone->second.lease_p99_us,
                beside->second.open_p99_us / alone->second.open_p99_us,
                beside->second.close_p99_us / alone->second.close_p99_us);
  std::printf("Target: each p99 beside the lists within 3x of the run alone.\n");
}

// ---- An administrator's audit read among another workspace's long history ----

constexpr int kLongHistoryLines = 1'000'000;
constexpr int kAuditReadersAtOnce = 20;
constexpr auto kDocumentReadRun = std::chrono::seconds(4);

// The one document of workspace i, B's with an id as long as the desktop's.
std::string document_of(int i) {
  return i == 0 ? "doc_a" : i == 1 ? "doc_0123456789abcdef" : "doc_c";
}

// Workspaces org_0 (A), org_1 (B) and org_2 (C), each with its admin device and one document.
// The log holds A's three events, then B's history: views of its document (a lease, an
// opening, a search and a close, four lines each) by its admin.
std::string three_workspaces_store(const fs::path& audit) {
  Store store;
  const UtcTime now = UtcTime::now();
  for (int i = 0; i < 3; ++i) {
    const std::string org = workspace_id(i);
    const std::string device = device_id(i);
    const std::string doc = document_of(i);
    store.devices.emplace(device, DeviceRec{device, "bench pc " + number(i), device_secret(i),
                                            std::string(kRoleAdmin), now});
    store.workspaces.emplace(org, WorkspaceRec{org, "bench pc " + number(i), device, now});
    store.members.emplace(member_key(org, device),
                          MemberRec{org, device, std::string(kRoleAdmin), now, std::nullopt});
    store.documents.emplace(doc, bench::locked_document(doc, device, now));
    store.document_workspaces.emplace(doc, DocWorkspaceRec{doc, org});
  }
  std::ofstream log(audit, std::ios::binary | std::ios::trunc);
  log << audit_line(audit_record(audit_event::kDeviceRegistered, std::nullopt, device_id(0),
                                 "bench pc " + number(0)))
      << audit_line(audit_record(audit_event::kDocumentRegistered, "doc_a", device_id(0),
                                 kDetailDocumentRegistered))
      << audit_line(
             audit_record(audit_event::kFuseLocked, "doc_a", device_id(0), kDetailFuseLocked));
  std::string chunk;
  const std::uint32_t pages[] = {1, 2, 3};
  for (int n = 0; n < kLongHistoryLines; ++n) {
    // Ids as long as the server's own.
    const std::string session = "sess_" + number(n / 4) + "abcdef0123";
    AuditEvent event;
    switch (n % 4) {
      case 0:
        event = audit_record(
            audit_event::kLeaseIssuedHuman, document_of(1), device_id(1),
            detail_lease_issued("lease_" + number(n / 4) + "abcdef0123", kPurposeHumanView, now));
        break;
      case 1:
        event = audit_record(audit_event::kHumanViewOpened, document_of(1), device_id(1),
                             detail_session(session));
        break;
      case 2:
        event = audit_record(audit_event::kViewerSearch, document_of(1), device_id(1),
                             detail_viewer_search(session, std::string(32, 'f'), 3, pages));
        break;
      default:
        event = audit_record(audit_event::kHumanViewClosed, document_of(1), device_id(1),
                             detail_session(session));
    }
    chunk += audit_line(event);
    if (chunk.size() > (8u << 20)) {
      log << chunk;
      chunk.clear();
    }
  }
  log << chunk;
  return store_to_pretty_json(store);
}

// C's reads of its document while `readers` connections of A's admin send GET `path` one
// after another.
struct Beside {
  std::vector<double> document_times;
  std::vector<double> reader_times;
  std::size_t busy = 0;  // readers' requests answered 503
};

struct LongHistoryFigures {
  double log_mib = 0;
  double start_seconds = 0;
  std::uint64_t index_lines = 0;
  double index_bytes_per_line = 0;     // the heap the index takes, measured
  double estimate_bytes_per_line = 0;  // what the index counts of it
  std::size_t a_events = 0;
  double a_p50_us = 0, a_p99_us = 0, a_max_us = 0;
  std::size_t b_events = 0;
  double b_p50_us = 0, b_max_us = 0;
  Beside alone, audits, documents;
  // A's and B's reads on a server without the index, as before it.
  double a_unindexed_ms = 0, b_unindexed_ms = 0;
};
std::optional<LongHistoryFigures> g_long_history;

Beside document_reads(std::uint16_t port, int readers, const std::string& path) {
  Beside beside;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> times(readers);
  std::vector<std::size_t> busy(readers, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t)
    threads.emplace_back([&, t] {
      SignedConnection admin(port, 0);
      while (!stop) admin.send(http::verb::get, path, "", times[t], &busy[t]);
    });
  {
    SignedConnection reader(port, 2);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kDocumentReadRun)
      reader.send(http::verb::get, "/v1/documents/doc_c", "", beside.document_times);
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < readers; ++t) {
    beside.reader_times.insert(beside.reader_times.end(), times[t].begin(), times[t].end());
    beside.busy += busy[t];
  }
  return beside;
}

void BM_AuditAmongLongHistory(benchmark::State& state) {
  const char* parent = std::getenv("VX_BENCH_DIR");
  const vantrope::testing::TempDir folder("vx-cloud-bench",
                                          parent ? fs::path(parent) : fs::temp_directory_path());
  const fs::path server_folder = folder.path() / "cloud-server";
  if (!create_private_dirs(server_folder).ok()) std::abort();
  const fs::path log = server_folder / kAuditFile;
  if (!write_file_atomic(server_folder / kStoreFile, three_workspaces_store(log)).ok())
    std::abort();
  ::sync();
  LongHistoryFigures f;
  f.log_mib = static_cast<double>(fs::file_size(log)) / 1048576.0;
  {
    // The index alone, on the same log: the heap it takes for each line.
    ::malloc_trim(0);
    const std::size_t before = ::mallinfo2().uordblks;
    const AuditIndex index(log);
    const std::size_t after = ::mallinfo2().uordblks;
    f.index_lines = index.lines();
    f.index_bytes_per_line =
        static_cast<double>(after - before) / static_cast<double>(f.index_lines);
    f.estimate_bytes_per_line =
        static_cast<double>(index.memory_bytes()) / static_cast<double>(f.index_lines);
  }
  const auto start = std::chrono::steady_clock::now();
  auto loaded = cloud::load_cloud_state(server_folder);
  if (!loaded.ok()) std::abort();
  f.start_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ServeOptions options;
  options.port = 0;
  auto server = PolicyServer::start(cloud::build_cloud_router(std::move(loaded).value()), options);
  if (!server.ok()) std::abort();
  const std::uint16_t port = (*server)->port();

  for (auto _ : state) {
    const auto run_start = std::chrono::steady_clock::now();
    const auto audit_reads = [&](int n, int count, std::size_t& events) {
      SignedConnection admin(port, n);
      std::vector<double> times;
      for (int i = 0; i < count; ++i)
        events =
            nlohmann::json::parse(admin.send(http::verb::get, "/v1/audit", "", times))["events"]
                .size();
      return times;
    };
    const std::vector<double> a = audit_reads(0, 50, f.a_events);
    f.a_p50_us = percentile(a, 0.5);
    f.a_p99_us = percentile(a, 0.99);
    f.a_max_us = *std::max_element(a.begin(), a.end());
    const std::vector<double> b = audit_reads(1, 20, f.b_events);
    f.b_p50_us = percentile(b, 0.5);
    f.b_max_us = *std::max_element(b.begin(), b.end());
    f.alone = document_reads(port, 0, "");
    f.audits = document_reads(port, kAuditReadersAtOnce, "/v1/audit");
    // The same load of another cheap read, for what any such load costs the document reads.
    f.documents = document_reads(port, kAuditReadersAtOnce, "/v1/documents/doc_a");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count());
  }
  (*server)->stop();
  std::move(server).value().reset();  // and its folder with it
  {
    // The same read on a server that reads the log back from its end instead.
    auto unindexed = cloud::load_cloud_state(server_folder);
    if (!unindexed.ok()) std::abort();
    (*unindexed)->audit_index.reset();
    auto plain =
        PolicyServer::start(cloud::build_cloud_router(std::move(unindexed).value()), options);
    if (!plain.ok()) std::abort();
    for (const int n : {0, 1}) {
      SignedConnection admin((*plain)->port(), n);
      std::vector<double> times;
      for (int i = 0; i < 3; ++i) admin.send(http::verb::get, "/v1/audit", "", times);
      (n == 0 ? f.a_unindexed_ms : f.b_unindexed_ms) = percentile(times, 0.5) / 1000.0;
    }
    (*plain)->stop();
  }
  state.counters["a_p99_us"] = f.a_p99_us;
  state.counters["c_p99_ratio"] =
      percentile(f.audits.document_times, 0.99) / percentile(f.alone.document_times, 0.99);
  g_long_history = f;
}

BENCHMARK(BM_AuditAmongLongHistory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_long_history() {
  if (!g_long_history) return;
  const LongHistoryFigures& f = *g_long_history;
  std::printf(
      "\nThe audit read of A's admin (%zu events) among %.0f MiB of workspace B's history "
      "(%d lines):\n",
      f.a_events, f.log_mib, kLongHistoryLines);
  std::printf("%12s %12s %16s %10s %10s %10s\n", "start-up s", "index lines", "index B/line",
              "A p50 ms", "A p99 ms", "A max ms");
  std::printf("%12.2f %12llu %9.1f (%4.1f) %10.2f %10.2f %10.2f\n", f.start_seconds,
              static_cast<unsigned long long>(f.index_lines), f.index_bytes_per_line,
              f.estimate_bytes_per_line, f.a_p50_us / 1000.0, f.a_p99_us / 1000.0,
              f.a_max_us / 1000.0);
  std::printf("B's admin (%zu events): p50 %.2f ms, max %.2f ms\n", f.b_events, f.b_p50_us / 1000.0,
              f.b_max_us / 1000.0);
  std::printf("Without the index, the log read back from its end: A's read %.0f ms, B's %.2f ms\n",
              f.a_unindexed_ms, f.b_unindexed_ms);
  const double alone = percentile(f.alone.document_times, 0.99);
  std::printf("\nC's GET /v1/documents/doc_c beside %d connections of A's admin:\n",
              kAuditReadersAtOnce);
  std::printf("%-28s %10s %12s %9s %14s %14s %8s\n", "beside", "C reads", "C p99 us", "ratio",
              "their reads", "their p99 ms", "503s");
  const auto row = [&](const char* name, const Beside& b) {
    std::printf("%-28s %10zu %12.0f %8.2fx %14zu %14.2f %8zu\n", name, b.document_times.size(),
                percentile(b.document_times, 0.99), percentile(b.document_times, 0.99) / alone,
                b.reader_times.size(), percentile(b.reader_times, 0.99) / 1000.0, b.busy);
  };
  row("nothing", f.alone);
  row("GET /v1/audit", f.audits);
  row("GET /v1/documents/doc_a", f.documents);
  std::printf(
      "\nTarget: A's read within 50 ms; C's p99 beside %d audit reads at once within 3x of "
      "alone.\n",
      kAuditReadersAtOnce);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nChanges, bursts of %d from a fresh copy of the store:\n", kBurstRequests);
  std::printf("%-13s %10s %5s %12s %10s %10s %15s %8s\n", "change", "workspaces", "conns",
              "changes/s", "p50 us", "p99 us", "us per change", "growth");
  for (const Kind kind : {Kind::Registration, Kind::Claim}) {
    for (const int connections : {1, 16}) {
      const auto base = g_figures.find({kind, 1000, connections});
      for (const int workspaces : {1000, 20000}) {
        const auto it = g_figures.find({kind, workspaces, connections});
        if (it == g_figures.end()) continue;
        const bench::BurstFigures& f = it->second;
        const double growth =
            base == g_figures.end() ? 0 : f.us_per_request / base->second.us_per_request;
        std::printf("%-13s %10d %5d %12.0f %10.0f %10.0f %15.1f %7.2fx\n",
                    kind == Kind::Registration ? "registration" : "claim", workspaces, connections,
                    f.requests_per_second, f.p50_us, f.p99_us, f.us_per_request, growth);
      }
    }
  }
  std::printf("\nTarget: the cost per change at 20,000 workspaces within 1.5x of that at 1,000.\n");
  print_reads();
  print_large_searches();
  print_views();
  print_long_history();
  if (g_history.server) g_history.server->stop();
  g_history = {};
  if (g_large.server) g_large.server->stop();
  g_large = {};
  return 0;
}
