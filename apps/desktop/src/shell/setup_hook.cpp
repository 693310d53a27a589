#include "shell/setup_hook.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

#include "broker/run_lock.hpp"
#include "broker/startup.hpp"
#include "commands/dispatcher.hpp"
#include "platform/data_folder.hpp"
#include "received/received_package.hpp"
#include "sealing/seal_document.hpp"
#include "settings/app_settings.hpp"
#include "vantrope/policy-server/http.hpp"
#include "vantrope/policy-server/messages.hpp"
#include "vantrope/policy-server/server.hpp"

namespace vantrope::desktop {
namespace fs = std::filesystem;

namespace {

bool equals_ascii_case_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One line at a time, so that lines of tasks running at once do not interleave.
void error_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << line << '\n' << std::flush;
}

}  // namespace

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

namespace {

bool is_startup_package(const std::string& arg) {
  const auto extension = path_extension(arg);
  // "vxseal" is ASCII, so only an extension of ASCII letters can match it.
  if (!extension || !equals_ascii_case_blind(*extension, kPackageExtension.substr(1))) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(arg), ec);
}

}  // namespace

std::optional<fs::path> find_startup_package(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (is_startup_package(arg)) return fs::path(arg);
  return std::nullopt;
}

std::vector<fs::path> find_startup_packages(const std::vector<std::string>& args) {
  std::vector<fs::path> found;
  for (const auto& arg : args)
    if (is_startup_package(arg)) found.emplace_back(arg);
  return found;
}

void run_local_policy_server(const fs::path& folder) {
  try {
    auto state = policy::load_state(folder);
    if (!state.ok()) {
      error_line(state.error());
      return;
    }
    policy::ServeOptions options;
    options.address = "127.0.0.1";
    options.port = policy::kDefaultPort;
    auto server =
        policy::PolicyServer::start(policy::build_router(std::move(state).value()), options);
    if (!server.ok()) {
      error_line(std::string(policy::msg::kServeFailed) + server.error());
      return;
    }
    // It serves on its own threads for as long as the process runs; the exit ends it.
    static std::unique_ptr<policy::PolicyServer> running;
    running = std::move(server).value();
  } catch (const std::exception& e) {
    error_line(std::string(policy::msg::kServeFailed) + e.what());
  }
}

void setup_hook(const std::vector<std::string>& args) {
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  const auto package = find_startup_package(rest);
  set_startup_package(package);
  // Held for the whole run, with or without the broker start-up task, so that no other start
  // takes this run's views for leftovers; from its holder's end on when a program that is
  // ending holds it still.
  take_run_lock_when_free(data_dir());

  const bool remote = load_settings(data_dir()).server_mode == kRemoteMode;
  auto& pool = command_pool();
  if (!package && !remote) {
    boost::asio::post(pool, [] { run_local_policy_server(data_dir() / kServerFolder); });
  }
  if (!package || remote) {
    boost::asio::post(pool, [] { broker_startup(); });
  }
}

}  // namespace vantrope::desktop
