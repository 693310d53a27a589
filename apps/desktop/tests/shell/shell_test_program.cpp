// The real start-up with the shell's test page and the step runner (step_runner.hpp) attached
// to its web view before the shell's own rules. With VX_SHELL_PAGE=app the program's own page is
// shown instead of the test page. With VX_SHELL_VIEW_PDF set, a view session over a two-page
// test PDF is opened first and its token replaces "@VIEW_TOKEN@" in the steps.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.hpp"
#include "step_runner.hpp"
#include "vantrope/testing/test_pdf.hpp"
#include "viewer/view_sessions.hpp"

namespace vantrope::desktop {
PageFileTable test_page_files();
PageFileTable embedded_page_files();
}  // namespace vantrope::desktop

namespace {

using namespace vantrope;
using namespace vantrope::desktop;

void open_test_view() {
  const std::string pdf = test_pdf::document(std::vector<test_pdf::Page>(2, test_pdf::page()));
  auto view = process_view_sessions().register_view_session(
      "doc_shell", "sess_shell", core::SecureBytes(pdf.begin(), pdf.end()), "shell-test",
      "shell test footer", UtcTime{UtcTime::now().seconds + 600, 0}, {});
  if (!view.ok()) {
    std::cerr << "view session: " << view.error() << std::endl;
    std::exit(3);
  }
  setenv("VX_SHELL_VIEW_TOKEN_VALUE", view->view_token.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!step_runner::load_steps()) return 2;
  if (std::getenv("VX_SHELL_VIEW_PDF") != nullptr) open_test_view();
  ShellOptions options;
  const char* page = std::getenv("VX_SHELL_PAGE");
  options.page_files = page != nullptr && std::string_view(page) == "app" ? embedded_page_files()
                                                                          : test_page_files();
  options.web_view_hook = [](GtkWindow* window, WebKitWebView* view) {
    step_runner::attach(window, view);
  };
  run_application(argc, argv, options);
}
