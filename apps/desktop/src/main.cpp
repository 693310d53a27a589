// vantrope: the desktop program. The window shows the page embedded in this executable.
#include "shell/application.hpp"

namespace vantrope::desktop {
PageFileTable embedded_page_files();
}

int main(int argc, char** argv) {
  vantrope::desktop::ShellOptions options;
  options.page_files = vantrope::desktop::embedded_page_files();
  vantrope::desktop::run_application(argc, argv, options);
}
