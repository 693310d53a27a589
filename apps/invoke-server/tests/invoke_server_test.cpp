// vantrope-invoke-server as a program of its own, with a data folder of its own: the start-up it
// runs (the embedded policy server and the broker start-up task, or neither with a start-up
// package), and the real dispatcher behind POST /invoke, its answers and error texts compared
// exactly.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "policy_client/http_client.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/test_pdf.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantrope::testing::write_bytes;

const std::string kNotReady = "브로커가 아직 초기화되지 않았습니다. 잠시 후 다시 시도하세요.";

// One run of the program on the home folder `home`, killed when it goes.
class InvokeServer {
 public:
  InvokeServer(const fs::path& home, std::vector<std::string> args) {
    std::vector<std::string> argv = {VX_INVOKE_SERVER, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    DetachedOptions options;
    options.first_line_within = std::chrono::seconds(60);
    options.stderr_to = ChildOutput::File;
    options.output_file = home / "stderr.txt";
    // No session bus: the credential store refuses and the key-share files are used.
    options.env = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}};
    auto started = start_detached(argv, options);
    if (!started.ok()) throw std::runtime_error("start: " + started.error());
    pid_ = started->pid;
    const std::string prefix = "listening on http://127.0.0.1:";
    if (!started->first_line.starts_with(prefix))
      throw std::runtime_error("first line: " + started->first_line);
    base_url_ = "http://127.0.0.1:" + started->first_line.substr(prefix.size());
  }
  ~InvokeServer() {
    ::kill(pid_, SIGTERM);
    // The fixed port of the embedded server is free again once the program is gone.
    for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The whole answer object of one call.
  json call(const json& request) const {
    const auto answer = client_.send(
        {"POST", base_url_ + "/invoke", {{"content-type", "application/json"}}, request.dump()});
    if (!answer.ok()) throw std::runtime_error("POST /invoke failed");
    if (answer->status != 200) return json{{"status", answer->status}, {"body", answer->body}};
    return json::parse(answer->body);
  }
  json invoke(const std::string& command, json args = json::object()) const {
    return call({{"command", command}, {"args", std::move(args)}});
  }
  // Asks bootstrap_info until it answers, as the page does at start.
  json wait_ready() const {
    for (int i = 0; i < 150; ++i) {
      const json answer = invoke("bootstrap_info");
      if (answer.contains("ok")) return answer["ok"];
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("the broker never became ready");
  }

 private:
  pid_t pid_ = -1;
  std::string base_url_;
  HttpClient client_{HttpTimeouts{std::chrono::seconds(5), std::chrono::seconds(120)}};
};

std::string two_page_pdf() {
  namespace tp = vantrope::test_pdf;
  return tp::document({
      tp::page("0 0 612 792", tp::text_content({{72, 700, 20, "Quarterly budget review"}})),
      tp::page("0 0 612 792", tp::text_content({{72, 700, 20, "budget again"}})),
  });
}

TEST(InvokeServerTest, EmbeddedStartUpThenTheCommandsAndAStartupPackageRun) {
  vantrope::testing::TempDir home("vx-invoke-server");
  const fs::path data = home / "data" / "Vantrope";
  fs::create_directories(data);
  write_bytes(data / "config.json", R"({"server_mode": "embedded"})");
  const fs::path source = home / "docs" / "budget.pdf";
  fs::create_directories(source.parent_path());
  write_bytes(source, two_page_pdf());

  std::string package;
  {
    const InvokeServer server(home.path(), {});
    EXPECT_EQ(server.invoke("get_startup_package"), (json{{"ok", nullptr}}));
    const json info = server.wait_ready();
    EXPECT_EQ(info["base_url"], "http://127.0.0.1:48717");
    EXPECT_EQ(info["data_dir"], data.string());
    EXPECT_EQ(info["human_only"], true);

    EXPECT_EQ(server.invoke("Seal_document"), (json{{"error", "Command Seal_document not found"}}));
    EXPECT_EQ(server.call({{"name", "open_secure_view"}, {"args", json::object()}}),
              (json{{"error",
                     "invalid args `document_id` for command `open_secure_view`: command "
                     "open_secure_view missing required key document_id"}}));
    EXPECT_EQ(server.call({{"args", json::object()}})["status"], 400);

    const json sealed = server.invoke("seal_document", {{"path", source.string()},
                                                        {"selections", json::array()},
                                                        {"policy", {{"human_view_allowed", true}}},
                                                        {"label", nullptr},
                                                        {"mode", "full"},
                                                        {"share", nullptr}});
    ASSERT_TRUE(sealed.contains("ok")) << sealed.dump();
    const std::string id = sealed["ok"]["document_id"];
    package = sealed["ok"]["package_path"];
    const json opened = server.invoke("open_secure_view", {{"document_id", id}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    EXPECT_EQ(opened["ok"]["page_count"], 2);
    const json closed =
        server.invoke("close_secure_view", {{"view_token", opened["ok"]["view_token"]}});
    EXPECT_EQ(closed, (json{{"ok",
                             {{"document_id", id},
                              {"ok", true},
                              {"page_count", 2},
                              {"pages_viewed", 0},
                              {"searches", 0}}}}));
  }

  // With a start-up package in embedded mode neither the server nor the broker starts: the page
  // asks about the package and gets its description, while the broker stays not ready.
  {
    const fs::path other = home / "docs" / "notes.txt";
    write_bytes(other, "not a package");
    const InvokeServer server(home.path(),
                              {"--startup-package", other.string(), "--startup-package", package});
    const json described = server.invoke("get_startup_package");
    ASSERT_TRUE(described.contains("ok")) << described.dump();
    EXPECT_EQ(described["ok"]["path"], package);
    EXPECT_EQ(described["ok"]["seal_mode"], "full-document");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(server.invoke("bootstrap_info"), (json{{"error", kNotReady}}));
    EXPECT_EQ(server.invoke("list_workspaces"), (json{{"error", kNotReady}}));
  }
}

}  // namespace
}  // namespace vantrope::desktop
