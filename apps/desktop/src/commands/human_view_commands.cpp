// The human view's two commands: open_human_view and close_session.
#include <memory>

#include "commands/command_table.hpp"
#include "viewer/human_view.hpp"

namespace vantrope::desktop {

// Builds one viewer and registers both commands over it. Each handler holds a shared pointer, so
// opening and closing act on the same HumanViewer, which lives as long as either handler does.
void add_human_view_commands(CommandTable& table) {
  const CommandContext& context = table.context();
  HumanViewOptions options;
  options.programs = context.native_copy;
  auto viewer = std::make_shared<HumanViewer>(*context.slot, context.credentials, options);

  table.add("open_human_view",
            [viewer](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              // A missing or unusable argument ends the call here, before the viewer is touched.
              VX_TRY_ASSIGN(document_id, a.text("document_id"));
              return viewer->open_human_view(document_id);
            });

  table.add("close_session",
            [viewer](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(session_id, a.text("session_id"));
              return viewer->close_session(session_id);
            });
}

}  // namespace vantrope::desktop
