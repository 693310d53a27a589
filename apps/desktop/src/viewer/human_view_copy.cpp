#include "viewer/human_view_copy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "broker/startup.hpp"
#include "vantrope/doc-formats/docx_marks.hpp"
#include "vantrope/doc-formats/office_marks.hpp"
#include "vantrope/doc-formats/pdf_marks.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/utf8.hpp"
#include "viewer/identity_texts.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;

std::string system_text(int code) { return std::system_category().message(code); }

// The extension of a path's file name without its dot; none when the name has none or it is
// not UTF-8.
std::optional<std::string> extension_of(std::string_view path) {
  const std::string ext = fs::path(std::string(path)).extension().string();
  if (ext.size() < 2 || !utf8::is_valid(ext)) return std::nullopt;
  return ext.substr(1);
}

Result<Bytes> shown(core::CoreResult<Bytes> result) {
  if (!result.ok()) return err(result.error().display());
  return std::move(result).value();
}

// Creates or truncates the file and writes all of `bytes`; the system's text on failure.
Result<void> write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(system_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return err(system_text(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(system_text(errno));
  return {};
}

// Read-only on Linux: the mode without any write bit.
Result<void> make_read_only(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(system_text(errno));
  if (::chmod(path.c_str(), st.st_mode & 07555) != 0) return err(system_text(errno));
  return {};
}

}  // namespace

fs::path default_guard_program() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path() : exe.parent_path()) / kGuardProgramName;
}

std::string copy_file_name(std::string_view identity_line, std::string_view sealed_path) {
  std::string name(kCopyPrefix);
  std::size_t offset = 0;
  for (std::size_t chars = 0; chars < kCopyNameChars && offset < identity_line.size(); ++chars) {
    const char32_t c = utf8::decode_at(identity_line, offset);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    name.push_back(kept ? static_cast<char>(c) : '_');
  }
  return name + "." + extension_of(sealed_path).value_or(std::string(kCopyExtensionFallback));
}

std::string native_format(std::string_view file_name) {
  return extension_of(file_name).value_or("unknown");
}

std::string csv_with_banners(std::string_view source, std::string_view identity_line) {
  std::string banner = "\"" + std::string(kCsvBannerPrefix);
  for (const char c : identity_line) {
    banner.push_back(c);
    if (c == '"') banner.push_back('"');
  }
  banner += "\"\r\n";
  std::string out = banner;
  out.reserve(source.size() + banner.size() * (2 + source.size() / 40));
  std::size_t line_feeds = 0;
  for (const char c : source) {
    out.push_back(c);
    if (c == '\n' && ++line_feeds % kCsvBannerEvery == 0) out += banner;
  }
  return out;
}

Result<Bytes> native_copy_content(DocFormat kind, ByteView sealed, std::string_view sealed_text,
                                  const std::vector<RestoredValue>& restored,
                                  const core::SecureBytes* source, std::string_view identity_line) {
  if (source != nullptr) {
    const ByteView original(source->data(), source->size());
    switch (kind) {
      case DocFormat::Docx:
        return shown(formats::watermark_docx(original, {}, identity_line));
      case DocFormat::Pdf:
        return shown(formats::watermark_pdf(original, identity_line));
      case DocFormat::Xlsx:
        return shown(formats::watermark_xlsx(original, identity_line));
      case DocFormat::Pptx:
        return shown(formats::watermark_pptx(original, identity_line));
      case DocFormat::Csv: {
        const std::string csv = csv_with_banners(
            std::string_view(reinterpret_cast<const char*>(original.data()), original.size()),
            identity_line);
        return Bytes(csv.begin(), csv.end());
      }
      default:
        // No watermark for these kinds: the copy is the source as it was.
        return Bytes(original.begin(), original.end());
    }
  }
  if (kind == DocFormat::Docx) {
    std::vector<formats::RestorePair> pairs;
    for (const RestoredValue& r : restored) pairs.push_back({r.token, r.value});
    return shown(formats::watermark_docx(sealed, pairs, identity_line));
  }
  if (kind == DocFormat::Pdf) {
    std::vector<formats::SealSpan> spans;
    for (const RestoredValue& r : restored) {
      const std::string tag = "[" + r.token + "]";
      const std::size_t at = sealed_text.find(tag);
      if (at == std::string_view::npos)
        return err(std::string(kTokenNotFoundBefore) + r.token + std::string(kTokenNotFoundAfter));
      spans.push_back({at, at + tag.size(), r.value});
    }
    return shown(formats::restore_pdf_and_watermark(sealed, spans, identity_line));
  }
  return err(std::string(kSelectiveKindsOnly));
}

Result<void> start_clipboard_guard(const fs::path& session_folder,
                                   const NativeCopyPrograms& programs) {
  const fs::path marker = session_folder / kGuardMarkerName;
  VX_TRY(write_whole(marker, kGuardMarkerContent));
  DetachedOptions options;
  options.env = {{std::string(kGuardMarkerVariable), marker.string()}};
  // The guard's one line says whether it watches the display; a guard that cannot would leave
  // the copy unguarded while the view reports it guarded.
  options.first_line_within = programs.guard_start_within;
  const fs::path guard = programs.guard.empty() ? default_guard_program() : programs.guard;
  auto started = start_detached({guard.string()}, options);
  if (!started.ok()) return err(std::string(kGuardStartFailed) + started.error());
  if (started->first_line == "ready") return {};
  if (started->timed_out) {
    ::kill(started->pid, SIGKILL);
    return err(std::string(kGuardStartFailed) + "no answer within " +
               std::to_string(programs.guard_start_within.count()) + " ms");
  }
  return err(std::string(kGuardStartFailed) +
             (started->first_line.empty() ? "it ended without a word" : started->first_line));
}

Result<NativeCopy> open_native_readonly(const BrokerSlot& slot, const NativeCopyPrograms& programs,
                                        const LocalDoc& entry, ByteView sealed,
                                        std::string_view sealed_text,
                                        const std::vector<RestoredValue>& restored,
                                        const core::SecureBytes* source,
                                        std::string_view session_id) {
  // 1-4. The identity line, the session folder and the copy's name.
  VX_TRY_ASSIGN(state, slot.get());
  NativeCopy copy;
  copy.identity_line = identity_line(slot, session_id);
  const fs::path folder = state->data_dir / kViewSessionsFolder / std::string(session_id);
  VX_TRY(create_private_dirs(folder));
  // Until the copy is listed, a failure takes the folder with it: the copy holds the restored
  // values in the clear, and nothing would remove it before the next start. The marker goes
  // with it, which ends a guard that did start.
  struct UnlistedFolder {
    const fs::path& folder;
    bool listed = false;
    ~UnlistedFolder() {
      std::error_code ignored;
      if (!listed) fs::remove_all(folder, ignored);
    }
  } unlisted{folder};
  copy.path = folder / copy_file_name(copy.identity_line, entry.sealed_path);

  // 5-8. The content, written and made read-only.
  VX_TRY_ASSIGN(kind, document_format(entry.sealed_path));
  VX_TRY_ASSIGN(content, native_copy_content(kind, sealed, sealed_text, restored, source,
                                             copy.identity_line));
  VX_TRY(write_whole(
      copy.path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size())));
  VX_TRY(make_read_only(copy.path));

  // 9-11. Guarded, listed, opened.
  VX_TRY(start_clipboard_guard(folder, programs));
  state->native_views.insert(std::string(session_id), copy.path);
  // Listed, the copy is the human view's clean-up to remove, once no program holds it.
  unlisted.listed = true;
  std::vector<std::string> argv = programs.opener;
  argv.push_back(copy.path.string());
  DetachedOptions options;
  if (auto opened = start_detached(argv, options); !opened.ok())
    return err(std::string(kOpenerFailed) + opened.error());
  return copy;
}

}  // namespace vantrope::desktop
