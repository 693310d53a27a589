// Whether a program still has a file of a folder open. An application that keeps a read-only
// copy open does not stop the folder's removal on Linux, so the view's clean-up asks first.
#pragma once

#include <filesystem>

namespace vantrope::desktop {

// True when some process that this user may look at (its /proc/<pid>/fd links) holds a file
// inside `folder` open. Processes of other users, and those that end while they are looked at,
// are passed over.
bool folder_in_use(const std::filesystem::path& folder);

// Whether `path` lies strictly inside `folder`, compared by the components of both after
// lexical normalisation; a path with ".." left after it lies nowhere.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vantrope::desktop
