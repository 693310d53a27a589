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

#include "invoke_server.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/test_pdf.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantrope::testing::write_bytes;

const std::string kNotReady = "브로커가 아직 초기화되지 않았습니다. 잠시 후 다시 시도하세요.";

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
