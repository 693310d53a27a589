// What the command tests share: a call through the dispatcher that waits for its answer and
// counts how many came, tables over a test's own state, file dialogs that answer from a script
// and count how often they were shown, and system openers that record what they were handed.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/system_openers.hpp"

namespace vantrope::desktop::testing {

// Calls one command as the shell does: an unknown name is answered with the not-found text.
// Fails the test when the call is answered more than once or not within a minute.
inline Result<nlohmann::json> invoke_payload(
    const std::shared_ptr<const CommandTable>& table, const std::string& name,
    std::variant<nlohmann::json, Bytes> payload,
    std::shared_ptr<const CallingWindow> window = nullptr) {
  struct Answers {
    std::promise<Result<nlohmann::json>> first;
    std::atomic<int> count{0};
  };
  auto answers = std::make_shared<Answers>();
  auto future = answers->first.get_future();
  Invocation call;
  call.name = name;
  call.payload = std::move(payload);
  call.window = std::move(window);
  call.answer = [answers](Result<nlohmann::json> answer) {
    if (answers->count.fetch_add(1) == 0) answers->first.set_value(std::move(answer));
  };
  if (!dispatch_command(table, call)) return err(command_not_found_text(name));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return err("no answer from " + name);
  auto answer = future.get();
  // A second answer would come from the same task, right after the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (answers->count.load() != 1)
    return err("answered " + std::to_string(answers->count) + " times");
  return answer;
}

inline Result<nlohmann::json> invoke(const std::shared_ptr<const CommandTable>& table,
                                     const std::string& name,
                                     nlohmann::json args = nlohmann::json::object(),
                                     std::shared_ptr<const CallingWindow> window = nullptr) {
  return invoke_payload(table, name, std::move(args), std::move(window));
}

inline std::shared_ptr<const CommandTable> table_on(BrokerSlot& slot,
                                                    const CredentialAccess& access,
                                                    ViewSessionRegistry& views,
                                                    ConversionOptions conversion = {}) {
  CommandContext context;
  context.slot = &slot;
  context.credentials = access;
  context.view_sessions = &views;
  context.conversion = std::move(conversion);
  return make_command_table(std::move(context));
}

// Each dialog answers the next scripted result for its kind (cancel when none is left).
class ScriptedDialogs final : public FileDialogs {
 public:
  enum Kind { Document, Package, SaveBackup, OpenBackup };

  void script(Kind kind, DialogResult result) {
    std::lock_guard lock(mutex_);
    scripts_[kind].push_back(std::move(result));
  }
  int shown(Kind kind) const {
    std::lock_guard lock(mutex_);
    return shown_[kind];
  }

  DialogResult open_document_dialog() override { return next(Document); }
  DialogResult open_package_dialog() override { return next(Package); }
  DialogResult save_backup_dialog() override { return next(SaveBackup); }
  DialogResult open_backup_dialog() override { return next(OpenBackup); }

 private:
  DialogResult next(Kind kind) {
    std::lock_guard lock(mutex_);
    ++shown_[kind];
    if (scripts_[kind].empty()) return std::optional<std::filesystem::path>();
    auto result = std::move(scripts_[kind].front());
    scripts_[kind].pop_front();
    return result;
  }

  mutable std::mutex mutex_;
  std::deque<DialogResult> scripts_[4];
  int shown_[4] = {};
};

// Installs `dialogs` for the life of the guard.
struct DialogsInstalled {
  explicit DialogsInstalled(std::shared_ptr<FileDialogs> dialogs) { set_file_dialogs(dialogs); }
  ~DialogsInstalled() { set_file_dialogs(nullptr); }
};

class RecordingOpeners final : public SystemOpeners {
 public:
  std::optional<std::string> fail_with;  // the system's text every start fails with

  Result<void> open_address(const std::string& address) override {
    std::lock_guard lock(mutex_);
    addresses_.push_back(address);
    if (fail_with) return err(*fail_with);
    return {};
  }
  Result<void> show_item(const std::filesystem::path& item) override {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    if (fail_with) return err(*fail_with);
    return {};
  }
  std::vector<std::string> addresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
  }
  std::vector<std::filesystem::path> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> addresses_;
  std::vector<std::filesystem::path> items_;
};

struct OpenersInstalled {
  explicit OpenersInstalled(std::shared_ptr<SystemOpeners> openers) {
    set_system_openers(std::move(openers));
  }
  ~OpenersInstalled() { set_system_openers(desktop_openers()); }
};

}  // namespace vantrope::desktop::testing
