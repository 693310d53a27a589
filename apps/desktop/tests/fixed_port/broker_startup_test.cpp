// The broker start-up task against the real embedded policy server on its fixed port
// 127.0.0.1:48717, with a private keyring (vantrope/testing/keyring.hpp) for the device secret.
// A recording front on the fixed port passes every request to the server, or answers a health
// probe itself with 404 while told to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../policy_fixture.hpp"
#include "broker/startup.hpp"
#include "identity/device_record.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/policy-server/records_sessions.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"

// The tests drive broker_startup through a temporary data folder, a policy server running in this
// process and a recording proxy, and then check the state in the slot, the requests the proxy saw,
// the files on disk and the lines reported. Settings have to be on disk before the start runs,
// because the start takes its mode, URL and token from there. The server is created before the
// proxy that forwards to it and destroyed after it. Several tests run more than one start on the
// same folder, each with its own slot, to show what one run leaves to the next. Others hold the
// folder's lock file themselves to play a second running program.
int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }

namespace vantrope::desktop {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// The port is shared by the whole machine: two runs of these tests at once, or a program already
// on the port, make the bind in Front throw.
constexpr std::uint16_t kFixedPort = 48717;

// Listens on 127.0.0.1:48717 and forwards to the real server behind it; records what it got.
class Front {
 public:
  // health_404 is the number of health probes to answer with 404 before they are passed on: 0
  // passes them all, 3 refuses three and passes the fourth, and a negative number refuses every
  // one.
  explicit Front(std::string backend, int health_404 = 0, std::string address = "127.0.0.1",
                 std::uint16_t port = kFixedPort)
      : backend_(std::move(backend)), health_404_(health_404) {
    namespace net = boost::asio;
    const net::ip::tcp::endpoint endpoint(net::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    // Has to be set before bind. It lets the next test take the same port while connections of the
    // previous one are still in TIME_WAIT.
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // The first accept is queued before the thread starts: io_.run() returns at once when there is
    // no work, and the proxy would then never answer.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return without waiting for open connections, and the join ends use of the
  // members by the handlers before they are destroyed. Without the join, destroying a running
  // std::thread would end the process.
  ~Front() {
    io_.stop();
    thread_.join();
  }

  // Returns copies made under the lock, since the proxy's thread may still be adding requests
  // while a test looks. The match is on the whole target, and the order is that of arrival.
  std::vector<testing::ReceivedRequest> requests(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<testing::ReceivedRequest> found;
    for (const auto& r : requests_)
      if (r.target == target) found.push_back(r);
    return found;
  }

 private:
  // One client connection. The handlers hold it by shared_ptr, so it lives as long as a read or
  // write is pending and closes its socket when the last handler lets go.
  struct Session {
    explicit Session(boost::asio::ip::tcp::socket s) : stream(std::move(s)) {}
    boost::beast::tcp_stream stream;
    // Kept for the whole connection, not for one request: a read may take in bytes that belong to
    // the next request, and these must still be there for it.
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      read(std::make_shared<Session>(std::move(s)));
      // Queues the next accept, so several connections can be open at once. After an error the
      // chain ends and no further connection is taken.
      accept();
    });
  }

  void read(std::shared_ptr<Session> session) {
    // The parser fills the message it is given, so fields of the previous request on this
    // connection have to be cleared first.
    session->request = {};
    http::async_read(
        session->stream, session->buffer, session->request,
        [this, session](boost::system::error_code ec, std::size_t) {
          if (ec) return;
          testing::ReceivedRequest got;
          got.method = std::string(session->request.method_string());
          got.target = std::string(session->request.target());
          HttpRequest forward{got.method, backend_ + got.target, {}, session->request.body()};
          for (const auto& field : session->request) {
            got.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            // Every header is recorded, but Host, Content-Length and Accept are not passed on;
            // they belong to the client's own connection to the proxy.
            if (field.name() != http::field::host && field.name() != http::field::content_length &&
                field.name() != http::field::accept)
              forward.headers.emplace_back(std::string(field.name_string()),
                                           std::string(field.value()));
          }
          got.body = session->request.body();
          bool refuse = false;
          {
            // The request is recorded before it is answered, so a test whose start has returned
            // finds every request that got an answer. The lock ends with this block and is not
            // held during the forwarding, which blocks.
            std::lock_guard lock(mutex_);
            requests_.push_back(got);
            // Only the health path can be refused; other targets reach the server even while
            // probes are turned away. A positive count goes down by one for each refusal, a
            // negative one stays as it is and so never runs out.
            if (got.target == kHealthPath && health_404_ != 0) {
              refuse = true;
              if (health_404_ > 0) --health_404_;
            }
          }
          auto& response = session->response;
          // The response object is reused for the connection, so the status, headers and body of
          // the last answer are cleared.
          response = {};
          response.version(11);
          // A refused probe is answered here and never reaches the server. The forwarding in the
          // next branch blocks the only thread of the proxy, so requests are handled one at a
          // time.
          if (refuse) {
            response.result(404);
            response.body() = R"({"error":"not here"})";
          } else if (auto answer = client_.send(forward); answer.ok()) {
            response.result(static_cast<unsigned>(answer->status));
            response.body() = answer->body;
          } else {
            // The server gave no answer at all; an HTTP error from the server is not this case, as
            // its status and body are passed through above.
            response.result(502);
          }
          response.set(http::field::content_type, "application/json");
          response.keep_alive(true);
          // Sets Content-Length from the body, so it has to come after the body is filled in.
          response.prepare_payload();
          http::async_write(session->stream, response,
                            [this, session](boost::system::error_code write_ec, std::size_t) {
                              // Reads the next request on the same connection. When the client has
                              // closed it, that read fails, nothing more is queued and the session
                              // goes away.
                              if (!write_ec) read(session);
                            });
        });
  }

  std::string backend_;
  HttpClient client_;
  // Declared before acceptor_, which is built from it, and therefore destroyed after it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<testing::ReceivedRequest> requests_;
  // Changed only on the proxy's thread, under mutex_.
  int health_404_;  // health probes still to refuse; negative: all of them
};

// GoogleTest builds a new fixture for each test, so folder, slot and lines start empty every time.
class BrokerStartupTest : public ::testing::Test {
 protected:
  // Declared first: data_ is built from it, and the folder is removed only after slot_ and the
  // state in it are gone.
  vantrope::testing::TempDir dir_{"vx-startup"};
  std::filesystem::path data_ = dir_ / "data";
  BrokerSlot slot_;
  // Everything the start reports through error_line: failures, but also the notice about leftover
  // sessions that were closed. Tests read it only after the start has returned.
  std::vector<std::string> lines_;

  // Without an argument the result goes to slot_, which installed() reads. Tests with several
  // starts pass a slot of their own, so that an earlier success cannot be taken for a later one.
  BrokerStartupOptions options(BrokerSlot* slot = nullptr) {
    BrokerStartupOptions o;
    o.data_dir = data_;
    o.slot = slot != nullptr ? slot : &slot_;
    o.conversion_temp_dir = dir_ / "tmp";
    o.error_line = [this](const std::string& line) { lines_.push_back(line); };
    return o;
  }

  // ASSERT_TRUE needs a function returning void. On failure it leaves this helper and marks the
  // test as failed.
  void write_settings(const AppSettings& settings) {
    ASSERT_TRUE(save_settings(data_, settings).ok());
  }

  // Turns an empty slot into nullptr, so a test can check for "no state" and "state" with one
  // comparison.
  std::shared_ptr<const BrokerState> installed() const {
    auto state = slot_.get();
    return state.ok() ? *state : nullptr;
  }
};

AppSettings embedded_settings(std::string token = {}) {
  AppSettings s;
  s.server_mode = "embedded";
  s.remote_enrollment_token = std::move(token);
  return s;
}

// Only the permission bits, without the file type. If stat fails the zeroed struct gives 0, which
// equals none of the expected modes, so a missing file fails the check too.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(BrokerStartupTest, ServerThatAnswersLateIsFoundAndTheDeviceRegistersKeepingTheToken) {
  write_settings(embedded_settings("tok-1"));
  std::unique_ptr<testing::EmbeddedServer> server;
  std::unique_ptr<Front> front;
  // Nothing listens on the fixed port for the first tries.
  std::thread late([&] {
    // The start runs meanwhile on its own thread and finds the port closed. Those tries reach no
    // listener and so are not among the recorded probes, which is why exactly one is expected
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    server = std::make_unique<testing::EmbeddedServer>();
    front = std::make_unique<Front>(server->base_url());
  });
  std::thread task([&] { broker_startup(options()); });
  // server and front are set by this thread, so it is joined before the test reads them.
  late.join();
  task.join();

  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  auto state = installed();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->base_url, kEmbeddedBaseUrl);
  EXPECT_EQ(state->workspace_id.current().value(), "local-org");
  EXPECT_EQ(state->org_secret.size(), 32u);
  EXPECT_EQ(mode_of(data_ / "org_secret.bin"), 0600u);
  EXPECT_EQ(front->requests("/v1/health").size(), 1u);

  // Sent unsigned with the token; the token stays in embedded mode.
  const auto sent = front->requests("/v1/devices/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-device-id"), "");
  EXPECT_EQ(json::parse(sent[0].body)["enrollment_token"], "tok-1");
  EXPECT_EQ(load_settings(data_).remote_enrollment_token, "tok-1");

  // The record file keeps the marker, not the secret; the state has the secret.
  const json file = json::parse(read_file(data_ / "device.json").value());
  EXPECT_FALSE(file.contains("device_secret"));
  EXPECT_EQ(file["credential_store"], kCredentialStoreMarker);
  EXPECT_EQ(file["device_id"], state->device_id);
  EXPECT_FALSE(state->device_secret.empty());
  EXPECT_EQ(mode_of(data_ / "device.json"), 0600u);
}

TEST_F(BrokerStartupTest, HealthAnswer404IsAFailedTryAndRemoteRegistrationSpendsTheToken) {
  // server_mode keeps its default here, which the start treats as remote; only the URL and the
  // token are given.
  AppSettings settings;
  settings.remote_base_url = "https://elsewhere.example";  // not the built-in URL: loopback
  settings.remote_enrollment_token = "tok-2";
  write_settings(settings);
  testing::EmbeddedServer server;
  Front front(server.base_url(), 3);

  broker_startup(options());

  EXPECT_TRUE(lines_.empty()) << lines_.front();
  // Three refused probes and the fourth, which the server answers.
  EXPECT_EQ(front.requests("/v1/health").size(), 4u);
  const auto sent = front.requests("/v1/devices/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["enrollment_token"], "tok-2");
  EXPECT_EQ(load_settings(data_).remote_enrollment_token, "");
  auto state = installed();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->workspace_id.current().value(), "legacy-org");
  // In remote mode the record for the loopback server has a file of its own, chosen by URL;
  // device.json is the file of embedded mode.
  EXPECT_TRUE(std::filesystem::exists(device_record_file_for(data_, kEmbeddedBaseUrl)));
  EXPECT_FALSE(std::filesystem::exists(data_ / "device.json"));
}

TEST_F(BrokerStartupTest, FailedTokenRewriteKeepsTheRecordAndTheNextStartRegistersNoMore) {
  AppSettings settings;
  settings.remote_base_url = "";  // remote mode without a URL: the loopback server
  settings.remote_enrollment_token = "tok-3";
  write_settings(settings);
  testing::EmbeddedServer server;
  Front front(server.base_url());

  // Set after write_settings, which writes config.json itself. Only the rename onto config.json
  // fails, so the device record is still written, while the settings with the spent token cannot
  // be replaced.
  vantrope::testing::set_write_fault(
      [](vantrope::testing::WriteStep step, const std::filesystem::path& path) {
        return step == vantrope::testing::WriteStep::Rename && path.filename() == "config.json";
      });
  broker_startup(options());
  vantrope::testing::set_write_fault(nullptr);

  ASSERT_EQ(lines_.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // line is the cause.
  EXPECT_EQ(lines_[0].rfind("브로커 초기화 실패: ", 0), 0u) << lines_[0];
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(load_settings(data_).remote_enrollment_token, "tok-3");
  EXPECT_TRUE(std::filesystem::exists(device_record_file_for(data_, kEmbeddedBaseUrl)));

  lines_.clear();
  broker_startup(options());
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  EXPECT_NE(installed(), nullptr);
  // Counted over both starts: the second one found the record of the first and did not use the
  // token again.
  EXPECT_EQ(front.requests("/v1/devices/register").size(), 1u);
}

TEST_F(BrokerStartupTest, SixtyFailedTriesStopTheStart) {
  write_settings(embedded_settings());
  testing::EmbeddedServer server;
  Front front(server.base_url(), -1);

  broker_startup(options());

  EXPECT_EQ(lines_, std::vector<std::string>{"브로커 초기화 실패: 정책 서버가 응답하지 않습니다"});
  EXPECT_EQ(front.requests("/v1/health").size(), 60u);
  EXPECT_EQ(installed(), nullptr);
  // The wait for the server comes before the secret is made, so a start that gives up leaves no
  // secret behind.
  EXPECT_FALSE(std::filesystem::exists(data_ / "org_secret.bin"));
}

TEST_F(BrokerStartupTest, OrgSecretIsUsedAsStoredAndAnUnreadableOneIsKept) {
  testing::EmbeddedServer server;
  Front front(server.base_url());
  write_settings(embedded_settings());

  // Five bytes are used unchanged.
  vantrope::testing::write_bytes(data_ / "org_secret.bin", "five!");
  broker_startup(options());
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(std::string(installed()->org_secret.begin(), installed()->org_secret.end()), "five!");

  // One that cannot be read stops the start with the system's text and is left as it is.
  std::filesystem::remove(data_ / "org_secret.bin");
  // A directory under the file's name exists but cannot be read as a file, also for root, for whom
  // taking away read permission would change nothing.
  std::filesystem::create_directory(data_ / "org_secret.bin");
  BrokerSlot other;
  broker_startup(options(&other));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("브로커 초기화 실패: ", 0), 0u);
  EXPECT_NE(lines_[0].find("org_secret.bin"), std::string::npos) << lines_[0];
  EXPECT_FALSE(other.get().ok());
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "org_secret.bin"));
}

TEST_F(BrokerStartupTest, SecondStartReadsTheRecordAndAnUnreadableRecordRegistersNoMore) {
  testing::EmbeddedServer server;
  Front front(server.base_url());
  write_settings(embedded_settings());
  broker_startup(options());
  ASSERT_NE(installed(), nullptr);
  const std::vector<std::uint8_t> first_secret(installed()->org_secret.begin(),
                                               installed()->org_secret.end());

  BrokerSlot second;
  broker_startup(options(&second));
  ASSERT_TRUE(second.get().ok());
  // The same device comes back from the record and the keyring, although the second state is built
  // from nothing but what is on disk and in the keyring.
  EXPECT_EQ((*second.get())->device_id, installed()->device_id);
  EXPECT_EQ((*second.get())->device_secret, installed()->device_secret);
  EXPECT_EQ(std::vector<std::uint8_t>((*second.get())->org_secret.begin(),
                                      (*second.get())->org_secret.end()),
            first_secret);
  EXPECT_EQ(front.requests("/v1/devices/register").size(), 1u);

  // A record that exists but cannot be read: the start stops, nothing is registered or replaced.
  std::filesystem::remove(data_ / "device.json");
  std::filesystem::create_directory(data_ / "device.json");
  BrokerSlot third;
  broker_startup(options(&third));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("device.json"), std::string::npos) << lines_[0];
  EXPECT_FALSE(third.get().ok());
  // Still the one registration of the first start. A new one would give the device another
  // identity and cut it off from the old one.
  EXPECT_EQ(front.requests("/v1/devices/register").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "device.json"));
}

TEST_F(BrokerStartupTest, LeftoverViewSessions) {
  testing::EmbeddedServer server;
  Front front(server.base_url());
  write_settings(embedded_settings());
  {
    policy::StoreLock lock(server.state());
    policy::SessionRec session;
    session.session_id = "sess_open";
    session.document_id = "doc_x";
    session.lease_id = "lease_x";
    session.purpose = "human_view";
    session.status = std::string(policy::session_status::kOpen);
    session.opened_at = UtcTime::now();
    lock->sessions.emplace(session.session_id, session);
    ASSERT_TRUE(lock.save());
  }
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    std::vector<std::string> closes;  // close requests expected, in order
    std::optional<std::string> after;
    std::vector<std::string> lines;
  };
  // In the first case both ids get a close request, but the server knows only sess_open, so the
  // notice counts 1. An array with one entry that is not a string is dropped as a whole: sess_open
  // in it is not closed either. A missing file is not created.
  const std::vector<Case> cases = {
      {"two ids, the second open",
       R"(["sess_gone","sess_open"])",
       {"/v1/sessions/sess_gone/close", "/v1/sessions/sess_open/close"},
       "[]",
       {"이전 실행에서 남은 열람 세션 1건을 정리했습니다"}},
      {"not an array", R"({"a":"sess_open"})", {}, "[]", {}},
      {"array with a number", R"(["sess_open",3])", {}, "[]", {}},
      {"missing", std::nullopt, {}, std::nullopt, {}},
  };
  std::size_t closes_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    const auto file = data_ / "active-sessions.json";
    std::filesystem::remove(file);
    if (c.file) vantrope::testing::write_bytes(file, *c.file);
    BrokerSlot slot;
    broker_startup(options(&slot));
    ASSERT_TRUE(slot.get().ok());
    std::vector<std::string> closes;
    // Groups the requests by target, in this order, over all cases so far, since the proxy is
    // shared by them.
    for (const auto& target : {"/v1/sessions/sess_gone/close", "/v1/sessions/sess_open/close"})
      for (std::size_t i = 0; i < front.requests(target).size(); ++i) closes.push_back(target);
    // Drops the closes already counted for earlier cases. After the first case that is two, so
    // each later case must be left with none.
    closes.erase(closes.begin(), closes.begin() + static_cast<long>(closes_before));
    closes_before += closes.size();
    EXPECT_EQ(closes, c.closes);
    EXPECT_EQ(lines_, c.lines);
    if (c.after)
      EXPECT_EQ(read_file(file).value(), *c.after);
    else
      EXPECT_FALSE(std::filesystem::exists(file));
  }
  policy::StoreLock lock(server.state());
  EXPECT_EQ(lock->sessions.at("sess_open").status, policy::session_status::kClosed);
}

// When the process `pid` started, in clock ticks since boot: the 22nd field of its stat line.
std::string start_time(pid_t pid) {
  const std::string stat = vantrope::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program's name in brackets and may itself hold spaces or brackets, so
  // the split starts after the last closing one.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The first field read here is number 3 of the line, so the twentieth is number 22.
  for (int i = 0; i < 20; ++i) fields >> field;
  return field;
}

// A program still running on the data folder holds its lock: the sessions of its open views, its
// human views' copies and its conversions' copies are its own, not leftovers. Once it has ended,
// and its lock with it, the next start clears them, however young.
TEST_F(BrokerStartupTest, ARunStillGoingKeepsItsViews) {
  testing::EmbeddedServer server;
  Front front(server.base_url());
  write_settings(embedded_settings());
  {
    policy::StoreLock lock(server.state());
    policy::SessionRec session;
    session.session_id = "sess_live";
    session.document_id = "doc_x";
    session.lease_id = "lease_x";
    session.purpose = "human_view";
    session.status = std::string(policy::session_status::kOpen);
    session.opened_at = UtcTime::now();
    lock->sessions.emplace(session.session_id, session);
    ASSERT_TRUE(lock.save());
  }
  const auto file = data_ / "active-sessions.json";
  const auto copy = data_ / "view-sessions/sess_human/.session-active";
  vantrope::testing::write_bytes(file, R"(["sess_live"])");
  std::filesystem::create_directories(copy.parent_path());
  vantrope::testing::write_bytes(copy, "");
  ASSERT_TRUE(std::filesystem::exists(copy));
  // A conversion's copy of its document, and LibreOffice's temporary copy of what it read. A
  // conversion folder names its run: that of a run that has ended goes at once, that of a run
  // alive (this process's) stays.
  const auto converted = data_ / "conversions/vantrope-convert-0123456789abcdef/source.docx";
  const auto office_temp = data_ / "office/tmp/lu1234abcd.tmp/lu1234abce.tmp";
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // The child ends with _exit, which runs no exit handlers or destructors: it is a copy of a
  // process with other threads, and the test's objects belong to the parent.
  if (gone == 0) ::_exit(0);
  // Read before waitpid: an ended child keeps its entry in /proc until it is waited for, and
  // afterwards the entry is gone.
  const std::string gone_start = start_time(gone);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The name holds process id and start time together, so a later process that gets the same id is
  // not taken for this run.
  const auto ended_run = data_ / ("conversions/vantrope-convert-" + std::to_string(gone) + "-" +
                                  gone_start + "-0123456789abcdef/source.docx");
  const auto live_run = data_ / ("conversions/vantrope-convert-" + std::to_string(::getpid()) +
                                 "-" + start_time(::getpid()) + "-0123456789abcdef/source.docx");
  for (const auto& path : {converted, office_temp, ended_run, live_run}) {
    std::filesystem::create_directories(path.parent_path());
    vantrope::testing::write_bytes(path, "document text");
  }
  // The folder of a seal under way, before its first part is written.
  const auto sealing = data_ / "packages/doc_0123456789abcdef";
  std::filesystem::create_directories(sealing);
  const auto status = [&] {
    policy::StoreLock lock(server.state());
    return lock->sessions.at("sess_live").status;
  };

  // The running program's hold, as its own process has it: a lock on an open file of its own.
  const int running = ::open((data_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(running, 0);
  ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
  BrokerSlot beside;
  // A holder that goes on running holds the start only for the wait.
  BrokerStartupOptions waiting = options(&beside);
  waiting.run_lock_wait = std::chrono::milliseconds(300);
  broker_startup(waiting);
  // The start succeeds without the lock; what it leaves out is the clearing of things that may
  // belong to the holder.
  ASSERT_TRUE(beside.get().ok());
  EXPECT_TRUE(front.requests("/v1/sessions/sess_live/close").empty());
  EXPECT_EQ(read_file(file).value(), R"(["sess_live"])");
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_TRUE(std::filesystem::exists(converted));
  EXPECT_TRUE(std::filesystem::exists(office_temp));
  EXPECT_TRUE(std::filesystem::exists(sealing));
  // Goes even while the lock is held, because its name shows that its run has ended.
  EXPECT_FALSE(std::filesystem::exists(ended_run.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(live_run));
  EXPECT_EQ(status(), policy::session_status::kOpen);
  EXPECT_TRUE(lines_.empty());

  ::close(running);
  BrokerSlot after;
  broker_startup(options(&after));
  ASSERT_TRUE(after.get().ok());
  EXPECT_EQ(front.requests("/v1/sessions/sess_live/close").size(), 1u);
  EXPECT_EQ(read_file(file).value(), "[]");
  // The whole view-sessions folder is gone, not just the copy in it.
  EXPECT_FALSE(std::filesystem::exists(copy.parent_path().parent_path()));
  EXPECT_FALSE(std::filesystem::exists(converted.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(live_run));
  // The test removes the folder of the live run itself, so that the next check shows nothing else
  // was left in conversions.
  std::filesystem::remove_all(live_run.parent_path());
  EXPECT_TRUE(std::filesystem::is_empty(data_ / "conversions"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "office/tmp"));
  EXPECT_FALSE(std::filesystem::exists(sealing));
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "packages"));
  EXPECT_EQ(status(), policy::session_status::kClosed);
  // lines_ was not cleared between the starts, so this one line is the report of both.
  EXPECT_EQ(lines_, std::vector<std::string>{"이전 실행에서 남은 열람 세션 1건을 정리했습니다"});
}

// A data folder that an earlier run (or its launcher) left open to others is closed to them, as
// a new one is made: the folder and what it holds, also while another run holds the folder.
TEST_F(BrokerStartupTest, ADataFolderLeftOpenToOthersIsClosedToThem) {
  testing::EmbeddedServer server;
  Front front(server.base_url());
  write_settings(embedded_settings());
  const auto part = data_ / "packages/doc_0123456789abcdef/document.atoms";
  std::filesystem::create_directories(part.parent_path());
  vantrope::testing::write_bytes(part, "{}");
  // The modes are set once everything exists. The first entry names std::pair so that the type of
  // the list can be deduced.
  for (const auto& [path, mode] : {std::pair{data_, 0755},
                                   {data_ / "packages", 0755},
                                   {part.parent_path(), 0755},
                                   {part, 0644},
                                   {data_ / "config.json", 0644}})
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  const int running = ::open((data_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(running, 0);
  ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
  BrokerStartupOptions waiting = options();
  // No wait at all: the start goes on without the lock, and the modes must be corrected all the
  // same.
  waiting.run_lock_wait = std::chrono::milliseconds(0);
  broker_startup(waiting);
  ::close(running);
  ASSERT_NE(installed(), nullptr);
  // Folders keep the search bit for their owner, files get read and write only. A path that had
  // been removed would give mode 0 and fail.
  for (const auto& path : {data_, data_ / "packages", part.parent_path()})
    EXPECT_EQ(mode_of(path), 0700u) << path;
  for (const auto& path : {part, data_ / "config.json", data_ / "instance.lock"})
    EXPECT_EQ(mode_of(path), 0600u) << path;
}

// The program that gave this one its bus name holds the lock until its end. The start waits for
// it, then clears what that run left and closes its leftover session, and holds the lock itself.
TEST_F(BrokerStartupTest, AHolderThatEndsWithinTheWaitLeavesTheClearingToThisStart) {
  testing::EmbeddedServer server;
  Front front(server.base_url());
  write_settings(embedded_settings());
  {
    policy::StoreLock lock(server.state());
    policy::SessionRec session;
    session.session_id = "sess_left";
    session.document_id = "doc_x";
    session.lease_id = "lease_x";
    session.purpose = "human_view";
    session.status = std::string(policy::session_status::kOpen);
    session.opened_at = UtcTime::now();
    lock->sessions.emplace(session.session_id, session);
    ASSERT_TRUE(lock.save());
  }
  const auto file = data_ / "active-sessions.json";
  const auto copy = data_ / "view-sessions/sess_human/.session-active";
  vantrope::testing::write_bytes(file, R"(["sess_left"])");
  std::filesystem::create_directories(copy.parent_path());
  vantrope::testing::write_bytes(copy, "");

  const int ending = ::open((data_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(ending, 0);
  ASSERT_EQ(::flock(ending, LOCK_EX | LOCK_NB), 0);
  // The ending program's last closes take a moment; then its process, and its lock, are gone.
  std::thread end([ending] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::close(ending);
  });
  BrokerStartupOptions o = options();
  // An upper limit only: the lock comes free after about 1.5 seconds and the start goes on then.
  o.run_lock_wait = std::chrono::seconds(60);
  broker_startup(o);
  // Joined before the first ASSERT below, which may leave the test early; destroying a thread that
  // is not joined would end the process.
  end.join();
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(front.requests("/v1/sessions/sess_left/close").size(), 1u);
  EXPECT_EQ(read_file(file).value(), "[]");
  EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));
  EXPECT_EQ(lines_, std::vector<std::string>{"이전 실행에서 남은 열람 세션 1건을 정리했습니다"});
  // Held by this start now: another program cannot take it.
  const int other = ::open((data_ / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(BrokerStartupTest, RemoteModeAtTheBuiltInUrlWithATrailingSlashUsesTheCloudServer) {
  // The built-in URL is a build setting; the test serves it when it is a loopback http address.
  const std::string url(cloud_base_url());
  const std::string scheme = "http://";
  const auto colon = url.rfind(':');
  if (url.rfind(scheme, 0) != 0 || colon < scheme.size() || url.rfind("http://127.", 0) != 0)
    GTEST_SKIP() << "the built-in cloud URL is not a loopback http address: " << url;
  const std::string host = url.substr(scheme.size(), colon - scheme.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));

  AppSettings settings;
  settings.remote_base_url = url + "/";
  write_settings(settings);
  testing::EmbeddedServer server;
  Front front(server.base_url(), 0, host, port);

  broker_startup(options());

  EXPECT_TRUE(lines_.empty()) << lines_.front();
  auto state = installed();
  ASSERT_NE(state, nullptr);
  // The state has the URL without the slash that the settings gave it, so both spellings mean the
  // same server and the same record file.
  EXPECT_EQ(state->base_url, url);
  EXPECT_EQ(front.requests("/v1/devices/register").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(remote_device_file(data_)));
  EXPECT_EQ(remote_device_file(data_), device_record_file_for(data_, url));
}

}  // namespace
}  // namespace vantrope::desktop
