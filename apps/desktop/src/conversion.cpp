/*
 * Turns a document's bytes into a PDF rendition by the first route that works. convert_to_pdf
 * passes a PDF through, otherwise runs the installed converter on a private copy of the bytes, and
 * for CSV and DOCX falls back to a PDF composed from the text alone. Each converter run has its
 * own temporary folder and process group, both ended before the result is returned. The cleanup
 * functions find folders left by an interrupted run through the shared name prefix.
 */
#include "conversion.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/docx_text.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/utf8.hpp"

extern char** environ;

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;

namespace texts {
constexpr std::string_view kNoticeTextOnly = "conversion.textOnly";
constexpr std::string_view kPdfNotPdf = "확장자는 PDF인데 내용이 PDF가 아닙니다";
constexpr std::string_view kSpawnFailed = "변환기 실행 실패: ";
constexpr std::string_view kNoPdfMade = "원본 앱 변환이 PDF를 만들지 못했습니다: ";
constexpr std::string_view kResultNotPdf = "원본 앱 변환 결과가 PDF가 아닙니다";
constexpr std::string_view kTimedOutBefore = "원본 앱 변환이 ";
constexpr std::string_view kTimedOutAfter = "초 안에 끝나지 않아 중단했습니다";
constexpr std::string_view kCannotOpenResult = "변환 결과를 열 수 없습니다: ";
constexpr std::string_view kFinalBefore = "이 문서를 보호 열람용으로 변환할 수 없습니다. 이 PC에 ";
constexpr std::string_view kFinalNeeds = "이(가) 필요합니다";
constexpr std::string_view kDetailBefore = " (변환 시도 실패: ";
constexpr std::string_view kDetailAfter = ")";
constexpr std::string_view kFinalAfter = ". 또는 원본을 PDF로 저장한 뒤 다시 봉인하세요.";
constexpr std::string_view kUnsupportedKind = "지원하지 않는 문서 형식입니다: ";
}  // namespace texts

constexpr std::string_view kFolderPrefix = "vantrope-convert-";
constexpr std::string_view kConverter = "soffice";
constexpr std::string_view kRender = "render.pdf";
constexpr std::size_t kOutputCap = 1 << 20;  // per stream; a chatty converter costs no more

// The application a Linux user needs for each kind; HWP and HWPX keep the Hangul word
// processor's name, since LibreOffice reads them unreliably or not at all.
std::optional<std::string_view> application_name(std::string_view ext) {
  // The match is exact and case-sensitive: "docx" is known, "DOCX" is not and ends as an
  // unsupported kind.
  if (ext == "docx") return "LibreOffice Writer";
  if (ext == "ppt" || ext == "pptx") return "LibreOffice Impress";
  if (ext == "xls" || ext == "xlsx" || ext == "csv") return "LibreOffice Calc";
  if (ext == "hwp" || ext == "hwpx") return "한컴오피스 한글";
  return std::nullopt;
}

// Input shorter than four bytes simply compares unequal. Only the header is looked at, so a match
// does not mean that the pages can be read.
bool starts_with_pdf_magic(std::string_view bytes) { return bytes.substr(0, 4) == "%PDF"; }

std::string final_error(std::string_view app, const std::optional<std::string>& detail) {
  std::string out(texts::kFinalBefore);
  out += app;
  out += texts::kFinalNeeds;
  // There is a detail only when a converter was found and its attempt failed.
  if (detail) {
    out += texts::kDetailBefore;
    out += *detail;
    out += texts::kDetailAfter;
  }
  out += texts::kFinalAfter;
  return out;
}

// Only absolute folders of the search path are used: a relative entry would let a program
// planted in whatever folder the application runs from stand in for the converter.
std::optional<fs::path> find_converter(const ConversionOptions& options) {
  std::string path;
  // A search path given in the options replaces PATH altogether, even when it is empty.
  if (options.search_path) {
    path = *options.search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  std::size_t start = 0;
  // For "/usr/bin::bin" the entries are "/usr/bin", "" and "bin", and only the first is absolute.
  // The last one ends at the text's size, which moves start past it and stops the loop.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path dir = path.substr(start, end - start);
    start = end + 1;
    if (!dir.is_absolute()) continue;
    const fs::path candidate = dir / kConverter;
    struct stat st {};
    // stat follows links, so a link to an executable file counts, while a folder named like the
    // converter does not.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The result is made absolute because paths below it go into a file URL and onto the converter's
// command line.
fs::path temp_folder(const ConversionOptions& options) {
  if (!options.temp_dir.empty()) return fs::absolute(options.temp_dir);
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return fs::absolute(dir, ec);
}

// A fresh folder only this user can enter; an existing entry of the same name is refused.
Result<fs::path, std::string> make_conversion_folder(const fs::path& temp) {
  std::error_code ec;
  if (!fs::exists(temp, ec)) {
    auto made = create_private_dirs(temp, 0700);
    if (!made.ok()) return err(made.error());
  }
  const fs::path folder = temp / (std::string(kFolderPrefix) + core::random_hex(8));
  // mkdir fails on an existing name, links included, which is what refuses a planted entry. The
  // umask can take bits from the mode given to mkdir, so chmod sets exactly 0700.
  if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    return err(std::system_category().message(errno));
  }
  return folder;
}

// O_EXCL refuses a file that is already there. write may take only part of the bytes, so the loop
// goes on from the count done so far.
Result<void, std::string> write_private_file(const fs::path& path, ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::system_category().message(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return err(std::system_category().message(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return err(std::system_category().message(errno));
  return {};
}

// A file URL for a folder: every byte outside the unreserved set and "/" percent-encoded.
std::string file_url(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // A space (0x20) becomes "%20", and the byte 0xED becomes "%ED". The loop variable is
      // unsigned so that bytes from 0x80 up give a valid index.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The exit status is not passed on; the caller judges the run by whether a PDF was produced.
struct ChildRun {
  int spawn_error = 0;  // non-zero: the program could not be started
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Owns both ends of a pipe. An end is set to -1 once closed, so closing it again, by hand or in
// the destructor, does nothing.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Runs `program` with `args` in a process group of its own, capturing both output streams, and
// kills the whole group when it has not finished within `timeout`.
ChildRun run_child(const fs::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  ChildRun run;
  Pipe out, err;
  if (!out.ok() || !err.ok()) {
    run.spawn_error = errno ? errno : EMFILE;
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input, a converter that asks a question reads the end of input instead
  // of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe's own descriptors are close-on-exec, but the copies made by dup2 are not, so the
  // child keeps just the streams 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid; the kill(-pid) at the end relies on it
  // to reach descendants as well.
  posix_spawnattr_setpgroup(&attr, 0);
  // A spawned program inherits the signal mask, so signals blocked in this thread would stay
  // blocked in the converter.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals this process ignores (SIGPIPE in servers) are the converter's to handle again.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(program.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only after argv_storage is complete, since a later insertion could move
  // the strings.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, reading would never reach the end of the stream.
  out.close_write();
  err.close_write();
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) {
    run.spawn_error = rc;
    return run;
  }

  Pipe* pipes[2] = {&out, &err};
  std::string* sinks[2] = {&run.out, &run.err};
  // Non-blocking, so that take can read until nothing is left without holding up the deadline.
  for (Pipe* p : pipes) ::fcntl(p->read_end(), F_SETFL, O_NONBLOCK);
  char buf[16384];
  // Reads what is there now; false when the stream has ended.
  const auto take = [&](int i) {
    while (true) {
      const ssize_t got = ::read(pipes[i]->read_end(), buf, sizeof buf);
      if (got > 0) {
        std::string& sink = *sinks[i];
        // Past the cap the bytes are still read but dropped, since a full pipe would stall the
        // converter. With 1048000 bytes held and 16384 read, the last 576 that fit are kept.
        if (sink.size() < kOutputCap) {
          sink.append(buf, std::min(static_cast<std::size_t>(got), kOutputCap - sink.size()));
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      // Reached at the end of the stream or on a read error; either way the closed end is left out
      // of later polls.
      pipes[i]->close_read();
      return false;
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool exited = false;
  int status = 0;
  while (true) {
    // Exit is checked before the deadline, so a converter that has ended by the time of the check
    // is not reported as timed out.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // What is already written is taken; nothing more is awaited, since a descendant may
      // still hold the pipes open.
      exited = true;
      for (int i = 0; i < 2; ++i) {
        if (pipes[i]->read_end() >= 0) take(i);
      }
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      run.timed_out = true;
      break;
    }
    // poll does not report the exit of the child, so each wait is capped at 100 ms to get back to
    // waitpid. With 30 ms left it waits 30; a remainder under 1 ms is cut to 0 and raised to 1
    // below, so the loop does not spin.
    const auto wait =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                 std::chrono::milliseconds(100));
    pollfd fds[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]->read_end() >= 0) {
        fds[n] = {pipes[i]->read_end(), POLLIN, 0};
        // Maps the packed poll entry back to its stream: once standard output has ended, entry 0
        // is standard error and which[0] is 1.
        which[n++] = i;
      }
    }
    // Both streams have ended but the child still runs, so there is nothing to poll and the loop
    // just sleeps.
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(std::max<long>(1, wait.count())) * 1000);
      continue;
    }
    if (::poll(fds, n, static_cast<int>(std::max<long>(1, wait.count()))) > 0) {
      for (nfds_t k = 0; k < n; ++k) {
        // A hang-up without data counts as well, because take has to see the end of the stream to
        // close it.
        if (fds[k].revents != 0) take(which[k]);
      }
    }
  }
  // The group is ended in every case, so that nothing of the converter outlives the attempt
  // and the conversion folder can be removed.
  ::kill(-pid, SIGKILL);
  // Collects the killed child, which would otherwise remain as a zombie.
  if (!exited) ::waitpid(pid, &status, 0);
  return run;
}

// Converter output may be in any encoding, so invalid bytes are replaced before it goes into a
// message.
std::string trimmed_text(const std::string& bytes) {
  return std::string(utf8::trim(utf8::lossy(bytes)));
}

// One attempt with the installed application; the failure detail on failure.
Result<Bytes, std::string> convert_with_application(const fs::path& converter, std::string_view ext,
                                                    ByteView bytes,
                                                    const ConversionOptions& options) {
  VX_TRY_ASSIGN(folder, make_conversion_folder(temp_folder(options)));
  // Removes the folder with the source copy, the profile and the PDF on every way out, including
  // the early returns below.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{folder};

  // convert_to_pdf lets only kinds known to application_name get here, so ext cannot add a path
  // separator.
  const fs::path source = folder / ("source." + std::string(ext));
  VX_TRY(write_private_file(source, bytes));
  // A profile inside the folder keeps this run apart from an office session the user has open, and
  // it disappears with the folder.
  const ChildRun run = run_child(
      converter,
      {"--headless", "--norestore", "-env:UserInstallation=" + file_url(folder / "profile"),
       "--convert-to", "pdf", "--outdir", folder.string(), source.string()},
      options.timeout);
  if (run.spawn_error != 0) {
    return err(std::string(texts::kSpawnFailed) + std::system_category().message(run.spawn_error));
  }
  if (run.timed_out) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count();
    return err(std::string(texts::kTimedOutBefore) + std::to_string(secs) +
               std::string(texts::kTimedOutAfter));
  }

  const fs::path produced = folder / "source.pdf";
  const fs::path render = folder / kRender;
  std::error_code ec;
  // The converter names its output after the source, so "source.docx" gives "source.pdf". The
  // file's presence decides here, not the exit status.
  bool made = fs::exists(produced, ec);
  if (made) {
    fs::rename(produced, render, ec);
    made = !ec;
  }
  if (!made) {
    // Standard error is preferred for the reason, with standard output used when that is blank.
    std::string why = trimmed_text(run.err);
    if (why.empty()) why = trimmed_text(run.out);
    return err(std::string(texts::kNoPdfMade) + why);
  }
  auto content = read_file(render);
  if (!content.ok()) return err(content.error());
  if (!starts_with_pdf_magic(*content)) return err(std::string(texts::kResultNotPdf));
  Bytes pdf = to_bytes(*content);
  // A damaged rendition must not be sealed: the page engine has to be able to read it.
  auto layout = view::page_aspect_ratios(pdf);
  if (!layout.ok()) return err(std::string(texts::kCannotOpenResult) + layout.error().display());
  return pdf;
}

// The lines kept in the rendition are those the composer returns with the PDF, not the input
// lines. The result has to pass the same page check as the application's PDF before it is
// accepted.
Result<PdfRendition, std::string> compose_text_only(const std::vector<std::string>& lines) {
  auto font = view::load_system_font();
  if (!font.ok()) return err(font.error().display());
  auto composed = view::compose_text_pdf(lines, *font);
  if (!composed.ok()) return err(composed.error().display());
  auto layout = view::page_aspect_ratios(composed->pdf);
  if (!layout.ok()) return err(std::string(texts::kCannotOpenResult) + layout.error().display());
  PdfRendition r;
  r.pdf = std::move(composed->pdf);
  r.lines = std::move(composed->lines);
  r.notice_code = std::string(texts::kNoticeTextOnly);
  r.fidelity = RenderFidelity::TextOnly;
  return r;
}

}  // namespace

std::string_view fidelity_text(RenderFidelity fidelity) {
  switch (fidelity) {
    case RenderFidelity::Native:
      return "native";
    case RenderFidelity::NativeApp:
      return "native-app";
    case RenderFidelity::TextOnly:
      return "text-only";
  }
  // Reached only by a value outside the enumerators.
  return "native";
}

Result<PdfRendition, std::string> convert_to_pdf(const std::filesystem::path& /*source*/,
                                                 std::string_view ext, ByteView bytes,
                                                 const ConversionOptions& options) {
  // A PDF is copied unchanged and needs no converter; beyond its header it is not examined here.
  if (ext == "pdf") {
    if (!starts_with_pdf_magic(as_text(bytes))) return err(std::string(texts::kPdfNotPdf));
    PdfRendition r;
    r.pdf.assign(bytes.begin(), bytes.end());
    r.fidelity = RenderFidelity::Native;
    return r;
  }
  const auto app = application_name(ext);
  if (!app) return err(std::string(texts::kUnsupportedKind) + std::string(ext));

  std::optional<std::string> detail;
  if (const auto converter = find_converter(options)) {
    auto converted = convert_with_application(*converter, ext, bytes, options);
    if (converted.ok()) {
      PdfRendition r;
      r.pdf = std::move(converted).value();
      r.fidelity = RenderFidelity::NativeApp;
      return r;
    }
    detail = std::move(converted).error();
  }

  // The text is tried only after the converter is missing or has failed. From here a CSV returns
  // the composer's result, even an error, and the converter's detail is dropped.
  if (ext == "csv") return compose_text_only(split_csv_lines(utf8::lossy(as_text(bytes))));
  if (ext == "docx") {
    auto xml = core::read_document_xml(bytes);
    // A DOCX whose XML cannot be read falls through to the final error, as do the kinds that have
    // no text route.
    if (xml.ok()) {
      return compose_text_only(split_docx_text_lines(core::extract_docx_text(*xml).text));
    }
  }
  return err(final_error(*app, detail));
}

// The name alone decides what is removed, so this must not run while a conversion is using the
// same temporary folder. Entries that cannot be removed are passed over and not counted.
std::size_t cleanup_conversion_folders(const std::filesystem::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8::lossy(it->path().filename().string());
    // compare returns non-zero when the prefix differs, and such entries are left alone.
    if (name.size() < kFolderPrefix.size() || name.compare(0, kFolderPrefix.size(), kFolderPrefix))
      continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) ++removed;
  }
  return removed;
}

std::size_t cleanup_conversion_folders() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return ec ? 0 : cleanup_conversion_folders(temp);
}

// Every newline separates two lines, so "a\n" gives "a" and an empty line, and empty text gives
// one empty line.
std::vector<std::string> split_docx_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Here a newline ends a line instead: "a\r\n" gives just "a", and empty text gives no lines.
std::vector<std::string> split_csv_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
      // A tab becomes four spaces whatever its column, so columns are not aligned.
      if (c == '\t') {
        out += "    ";
      } else {
        out += c;
      }
    }
    lines.push_back(std::move(out));
  }
  return lines;
}

}  // namespace vantrope::desktop
