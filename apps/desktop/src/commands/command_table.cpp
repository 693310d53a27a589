/*
 * Builds the table that maps a command name to its body, and ends the process on a wrong
 * registration. The groups fill the table while it can still be changed; it is then shared as
 * const, so later calls only look names up.
 */
#include "commands/command_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "conversion/conversion.hpp"
#include "conversion/office_instance.hpp"
#include "platform/data_folder.hpp"

namespace vantrope::desktop {

void CommandTable::add(std::string_view name, CommandBody body) {
  const bool known =
      std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
  // The tests run left to right, so the row is stored only for a known name with a body; emplace
  // leaves an existing row as it was and reports false.
  if (!known || !body || !rows_.emplace(std::string(name), std::move(body)).second) {
    std::fprintf(stderr, "command table: %.*s %s\n", static_cast<int>(name.size()), name.data(),
                 known ? "registered twice" : "is not a command");
    std::abort();
  }
}

// The pointer leads into the map, so it is valid only while the table lives; a caller that runs
// the body later must hold the table too.
const CommandBody* CommandTable::find(std::string_view name) const {
  const auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

void add_all_commands(CommandTable& table) {
  add_seal_view_commands(table);
  add_package_commands(table);
  add_dialog_commands(table);
  add_settings_commands(table);
  add_key_backup_commands(table);
  add_mail_folder_commands(table);
  add_workspace_device_commands(table);
  add_human_view_commands(table);
  add_document_commands(table);
}

std::shared_ptr<const CommandTable> make_command_table(CommandContext context) {
  auto table = std::make_shared<CommandTable>(std::move(context));
  add_all_commands(*table);
  return table;
}

CommandContext program_command_context() {
  // The program's seals share one LibreOffice kept running for the run, and convert in the data
  // folder (the path without data_dir()'s move of a legacy folder, as for the instance).
  CommandContext context;
  context.conversion.office = &process_office();
  context.conversion.temp_dir = local_app_folder() / kConversionsFolder;
  return context;
}

// The static is initialised once even when several threads make the first call together.
const std::shared_ptr<const CommandTable>& process_command_table() {
  static const std::shared_ptr<const CommandTable> table =
      make_command_table(program_command_context());
  return table;
}

}  // namespace vantrope::desktop
