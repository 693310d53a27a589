// The program's start-up: the shell context built on a thread with an 8 MiB stack, the claim of
// the program's name on the session bus (a later start on the same data folder hands its
// package to this program and ends with status 0; one that finds this program ending waits and
// runs itself), the web context with its two schemes, the window "main", then the setup hook;
// the main loop runs until the window closes or SIGTERM or SIGINT ends the program, which
// closes the window. Before the process ends, the server sessions of the views still open are
// closed. Exit status 0 after the window has closed, 101 when start-up fails (a running program
// that does not answer included: the user is told so).
#pragma once

#include <chrono>
#include <string_view>

#include "shell/main_window.hpp"
#include "shell/page_files.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kStartFailed = "Vantrope 실행 실패";
inline constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::size_t kContextStack = 8u << 20;
inline constexpr int kExitStartFailed = 101;
// A running program on the same data folder that takes nothing within the hand-over's bound.
inline constexpr std::string_view kNotAnswering = "실행 중인 Vantrope가 응답하지 않습니다";
inline constexpr std::string_view kNotAnsweringDetail =
    "실행 중인 Vantrope를 닫거나 끝낸 뒤 다시 여세요.";
// Packages given after the first one: one opens at a time.
inline constexpr std::string_view kOnePackageAtATime = "패키지는 한 번에 하나만 열 수 있습니다";
inline constexpr std::string_view kPackagesNotOpened = "열지 않은 패키지:";
// How long a package handed over by a later start waits, at most, for the page to show it before
// that start is told that it was taken all the same: well within the start's own bound.
inline constexpr std::chrono::milliseconds kOfferShownBound{5000};
// How often the page is looked at meanwhile.
inline constexpr std::chrono::milliseconds kOfferLookPause{100};
// How long the process outlives its window, for the web view's storage to commit.
inline constexpr std::chrono::milliseconds kStorageGrace{1000};
// How long the process waits, at most, for the server to close the sessions of the views still
// open; the storage's moment runs at the same time.
inline constexpr std::chrono::milliseconds kViewCloseBound{2000};

struct ShellOptions {
  PageFileTable page_files;
  // Test programs only (see WebViewHook).
  WebViewHook web_view_hook;
};

// Runs the program and never returns: the process exits inside it, without waiting for the
// command tasks still running.
[[noreturn]] void run_application(int argc, char** argv, const ShellOptions& options);

}  // namespace vantrope::desktop
