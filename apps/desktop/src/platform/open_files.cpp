/*
 * Walks the numeric entries of /proc and tests the target of each readable descriptor link against
 * the folder, resolved once beforehand, with a comparison that works on path text alone.
 */
#include "platform/open_files.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace vantrope::desktop {

namespace fs = std::filesystem;

bool lies_inside(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the empty last component of a folder written with "/"
    if (pi == p.end() || *pi != *fi) return false;
  }
  bool beyond = false;
  // Whole components are compared, so /a/bc is not inside /a/b; /a/b against itself leaves nothing
  // here and gives false.
  for (; pi != p.end(); ++pi) {
    if (*pi == "..") return false;
    if (!pi->empty()) beyond = true;
  }
  return beyond;
}

bool folder_in_use(const fs::path& folder) {
  std::error_code ec;
  // Descriptor links show resolved paths, so a folder reached through a symbolic link has to be
  // resolved too.
  const fs::path target = fs::weakly_canonical(folder, ec);
  const fs::path& inside = ec ? folder : target;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    // Separate from ec, so an unreadable fd folder ends one process's scan and not the outer walk.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path open = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && lies_inside(open, inside)) return true;
    }
  }
  return false;
}

}  // namespace vantrope::desktop
