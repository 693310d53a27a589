// The per-user data folder: the local application-data base joined with "Vantrope". A folder
// of the earlier product name is moved into its place when the new one does not exist yet.
#pragma once

#include <filesystem>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kDataFolderName = "Vantrope";
inline constexpr std::string_view kLegacyDataFolderName = "Pelvorant";

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, else ".".
std::filesystem::path local_app_base();

// local_app_base() / "Vantrope", without moving anything.
std::filesystem::path local_app_folder();

// local_app_folder(), after moving the legacy folder into its place when the legacy folder is a
// directory and the data folder cannot be looked at. A failed move is ignored. Computed anew on
// every call; the folder is not created.
std::filesystem::path data_dir();

// Creates `base` / `below` with its missing parents (new folders 0700), and closes to others
// `base` and each folder of `below` that an earlier run (or another program) left open to them:
// what the data folder holds is the user's alone. The folders above `base` are left alone.
Result<void> make_private_dirs(const std::filesystem::path& base,
                               const std::filesystem::path& below = {});

// Closes to others `base` and every folder and file below it, as the program makes them: each
// keeps only its owner's bits (0755 becomes 0700, 0644 becomes 0600, a read-only 0444 stays
// read-only as 0400). Links are not followed, so that nothing outside is changed through one,
// and other kinds of entries are left as they are; so is what cannot be changed or read.
void close_folder_tree(const std::filesystem::path& base);

}  // namespace vantrope::desktop
