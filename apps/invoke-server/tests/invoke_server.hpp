// One run of vantrope-invoke-server for a test: started on a home folder of its own, the first
// line awaited, its commands called over POST /invoke; ended when it goes.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "policy_client/http_client.hpp"
#include "vantrope/support/child_process.hpp"

namespace vantrope::desktop {

class InvokeServer {
 public:
  // `env` comes on top of the home's variables.
  InvokeServer(const std::filesystem::path& home, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {}) {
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
    for (auto& variable : env) options.env.push_back(std::move(variable));
    auto started = start_detached(argv, options);
    if (!started.ok()) throw std::runtime_error("start: " + started.error());
    pid_ = started->pid;
    const std::string prefix = "listening on http://127.0.0.1:";
    if (!started->first_line.starts_with(prefix))
      throw std::runtime_error("first line: " + started->first_line);
    base_url_ = "http://127.0.0.1:" + started->first_line.substr(prefix.size());
  }
  ~InvokeServer() { end(SIGTERM); }
  InvokeServer(const InvokeServer&) = delete;
  InvokeServer& operator=(const InvokeServer&) = delete;

  // Sends `signal` and waits, at most a minute, until the program is gone (start_detached's
  // thread reaps it); then the fixed port of its embedded server is free again. True once gone.
  bool end(int signal) {
    if (pid_ <= 0) return true;
    ::kill(pid_, signal);
    for (int i = 0; i < 3000 && ::kill(pid_, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool gone = ::kill(pid_, 0) != 0;
    if (gone) pid_ = -1;
    return gone;
  }

  // The whole answer object of one call.
  nlohmann::json call(const nlohmann::json& request) const {
    const auto answer = client_.send(
        {"POST", base_url_ + "/invoke", {{"content-type", "application/json"}}, request.dump()});
    if (!answer.ok()) throw std::runtime_error("POST /invoke failed");
    if (answer->status != 200)
      return nlohmann::json{{"status", answer->status}, {"body", answer->body}};
    return nlohmann::json::parse(answer->body);
  }
  nlohmann::json invoke(const std::string& command,
                        nlohmann::json args = nlohmann::json::object()) const {
    return call({{"command", command}, {"args", std::move(args)}});
  }
  // Asks bootstrap_info until it answers, as the page does at start.
  nlohmann::json wait_ready() const {
    for (int i = 0; i < 150; ++i) {
      const nlohmann::json answer = invoke("bootstrap_info");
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

}  // namespace vantrope::desktop
