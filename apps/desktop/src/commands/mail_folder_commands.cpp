// A mail draft in the default mail program, and a file shown in its folder. Both start another
// program and answer once it has started; neither reads the broker state.
#include <filesystem>

#include "commands/command_table.hpp"
#include "commands/system_openers.hpp"
#include "mail/mailto.hpp"

namespace vantrope::desktop {
namespace {

inline constexpr std::string_view kMailAppFailed = "메일 앱을 열 수 없습니다: ";
inline constexpr std::string_view kItemNotFound =
    "파일을 찾을 수 없습니다. 옮기거나 삭제되었을 수 있습니다.";
inline constexpr std::string_view kFileManagerFailed = "탐색기를 열 수 없습니다: ";

}  // namespace

void add_mail_folder_commands(CommandTable& table) {
  table.add("open_mailto",
            [](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(subject, a.text("subject"));
              VX_TRY_ASSIGN(body, a.text("body"));
              VX_TRY_ASSIGN(address, mailto_url(subject, body));
              if (auto started = system_openers()->open_address(address); !started.ok())
                return err(std::string(kMailAppFailed) + started.error());
              return nlohmann::json{{"ok", true}};
            });

  table.add("reveal_in_folder",
            [](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(path, a.text("path"));
              std::error_code ec;
              const auto status = std::filesystem::status(path, ec);
              if (path.empty() || ec || !std::filesystem::exists(status))
                return err(std::string(kItemNotFound));
              if (auto started = system_openers()->show_item(path); !started.ok())
                return err(std::string(kFileManagerFailed) + started.error());
              return nlohmann::json{{"ok", true}, {"path", path}};
            });
}

}  // namespace vantrope::desktop
