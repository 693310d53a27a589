// The native open and save dialogs on GTK: GtkFileChooserNative (served by a portal where one
// runs), shown on the main thread without an owner window while the calling thread waits.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "commands/file_dialogs.hpp"

namespace vantrope::desktop {

enum class DialogKind { Open, Save };

// The chosen path, or nothing when the user cancels. Must not be called on the main thread,
// which shows the dialog while this waits.
DialogResult run_gtk_file_dialog(DialogKind kind, const FileDialogSpec& spec);

// The glob that matches `extension` in either ASCII case: "docx" -> "*.[dD][oO][cC][xX]".
std::string extension_pattern(std::string_view extension);

// A saved name typed without an extension gets the default one.
std::filesystem::path with_default_extension(std::filesystem::path path,
                                             std::string_view extension);

// Makes the command layer's dialogs these.
void install_gtk_file_dialogs();

}  // namespace vantrope::desktop
