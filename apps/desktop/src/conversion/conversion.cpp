#include "conversion/conversion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "conversion/office_instance.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/utf8.hpp"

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

constexpr std::string_view kEndingDetail = "the program is ending";

constexpr std::string_view kFolderPrefix = "vantrope-convert-";
constexpr std::string_view kConverter = "soffice";
constexpr std::string_view kRender = "render.pdf";
constexpr std::size_t kOutputCap = 1 << 20;  // per stream; a chatty converter costs no more

// The application a Linux user needs for each kind; HWP and HWPX keep the Hangul word
// processor's name, since LibreOffice reads them unreliably or not at all.
std::optional<std::string_view> application_name(std::string_view ext) {
  if (ext == "docx") return "LibreOffice Writer";
  if (ext == "ppt" || ext == "pptx") return "LibreOffice Impress";
  if (ext == "xls" || ext == "xlsx" || ext == "csv") return "LibreOffice Calc";
  if (ext == "hwp" || ext == "hwpx") return "한컴오피스 한글";
  return std::nullopt;
}

bool starts_with_pdf_magic(std::string_view bytes) { return bytes.starts_with("%PDF"); }

std::string final_error(std::string_view app, const std::optional<std::string>& detail) {
  std::string out(texts::kFinalBefore);
  out += app;
  out += texts::kFinalNeeds;
  if (detail) {
    out += texts::kDetailBefore;
    out += *detail;
    out += texts::kDetailAfter;
  }
  out += texts::kFinalAfter;
  return out;
}

fs::path temp_folder(const ConversionOptions& options) {
  if (!options.temp_dir.empty()) return fs::absolute(options.temp_dir);
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return fs::absolute(dir, ec);
}

// The conversion folders of this process, so that its end can remove them; once it is ending,
// no conversion starts.
struct LiveConversions {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<fs::path> folders;
  std::atomic<bool> ending{false};  // written under `mutex`
};

LiveConversions& live_conversions() {
  static LiveConversions live;
  return live;
}

// When the process `pid` started, in clock ticks since boot (the 22nd field of its stat line):
// with its id it names one process of the system's run, since an id comes back only for a
// process started later. None when no such process runs.
std::optional<unsigned long long> process_start_time(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  // The fields after the name, which may hold anything, parentheses included, start with the
  // state: the 3rd field; the start time is the 20th of them.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int i = 0; i < 20; ++i)
    if (!(fields >> field)) return std::nullopt;
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(field);
}

// The run a conversion folder's name gives after the prefix: "<pid>-<start time>-<random>".
struct FolderRun {
  pid_t pid = 0;
  unsigned long long start = 0;
};

std::optional<FolderRun> folder_run(std::string_view rest) {
  const auto number = [](std::string_view digits) -> std::optional<unsigned long long> {
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    return std::stoull(std::string(digits));
  };
  const std::size_t first = rest.find('-');
  const std::size_t second = first == std::string_view::npos ? first : rest.find('-', first + 1);
  if (second == std::string_view::npos || second + 1 == rest.size()) return std::nullopt;
  const auto pid = number(rest.substr(0, first));
  const auto start = number(rest.substr(first + 1, second - first - 1));
  if (!pid || !start || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  return FolderRun{static_cast<pid_t>(*pid), *start};
}

bool run_alive(const FolderRun& run) { return process_start_time(run.pid) == run.start; }

// This process's part of its conversion folders' names; empty when its start time cannot be
// read, and the folder is then named as an earlier version named them.
std::string run_part() {
  const pid_t pid = ::getpid();
  const auto start = process_start_time(pid);
  if (!start) return {};
  return std::to_string(pid) + "-" + std::to_string(*start) + "-";
}

// A fresh folder only this user can enter; an existing entry of the same name is refused.
Result<fs::path, std::string> make_conversion_folder(const fs::path& temp) {
  std::error_code ec;
  if (!fs::exists(temp, ec)) {
    auto made = create_private_dirs(temp, 0700);
    if (!made.ok()) return err(made.error());
  }
  const fs::path folder = temp / (std::string(kFolderPrefix) + run_part() + core::random_hex(8));
  LiveConversions& live = live_conversions();
  const std::lock_guard lock(live.mutex);
  if (live.ending.load()) return err(std::string(kEndingDetail));
  if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    return err(std::system_category().message(errno));
  }
  live.folders.insert(folder);
  return folder;
}

void remove_conversion_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  LiveConversions& live = live_conversions();
  const std::lock_guard lock(live.mutex);
  live.folders.erase(folder);
  live.changed.notify_all();
}

Result<void, std::string> write_private_file(const fs::path& path, ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::system_category().message(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return err(std::system_category().message(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(std::system_category().message(errno));
  return {};
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(utf8::trim(utf8::lossy(bytes)));
}

// `soffice --convert-to pdf` of the source, with a profile of its own in the folder.
Result<ChildExit, std::string> convert_cold(const fs::path& converter, const fs::path& folder,
                                            const fs::path& source,
                                            const ConversionOptions& options) {
  ChildOptions child;
  child.timeout = options.timeout;
  child.output_cap = kOutputCap;
  // Nothing of the converter may outlive the attempt and hold on to its folder.
  child.end_group_on_exit = true;
  // Its temporary files, which hold document content, go into the folder that is removed
  // after the attempt, not into the system's temporary folder where a killed one leaves them.
  const fs::path temp = folder / "tmp";
  if (::mkdir(temp.c_str(), 0700) != 0) return err(std::system_category().message(errno));
  child.env = {{"TMPDIR", temp.string()}, {"TMP", temp.string()}, {"TEMP", temp.string()}};
  child.cancel = &live_conversions().ending;
  // Nor may it outlive this process: killed, the program cannot end it, its guard does.
  if (options.group_guard)
    child.group_guard = *options.group_guard;
  else if (const auto guard = group_guard_beside_executable())
    child.group_guard = *guard;
  auto ran = run_child({converter.string(), "--headless", "--norestore",
                        "-env:UserInstallation=" + file_url(folder / "profile"), "--convert-to",
                        "pdf", "--outdir", folder.string(), source.string()},
                       child);
  if (!ran.ok()) return err(std::string(texts::kSpawnFailed) + ran.error());
  return std::move(ran).value();
}

// One attempt with the installed application; the failure detail on failure.
Result<Bytes, std::string> convert_with_application(const fs::path& converter, std::string_view ext,
                                                    ByteView bytes,
                                                    const ConversionOptions& options) {
  VX_TRY_ASSIGN(folder, make_conversion_folder(temp_folder(options)));
  struct Remove {
    fs::path path;
    ~Remove() { remove_conversion_folder(path); }
  } remove{folder};

  const fs::path source = folder / ("source." + std::string(ext));
  VX_TRY(write_private_file(source, bytes));
  // For a folder named without its run, its age is what tells another instance's clean-up that
  // this conversion is over: it counts from the converter's start, not from the copy of a large
  // source.
  ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0);
  const fs::path produced = folder / "source.pdf";
  const auto timed_out = [&] {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count();
    return err(std::string(texts::kTimedOutBefore) + std::to_string(secs) +
               std::string(texts::kTimedOutAfter));
  };
  // The warm instance writes where the cold converter would, so what follows is the same; where
  // it cannot be had, the cold converter runs.
  ChildExit run;
  OfficeOutcome warm;
  if (options.office != nullptr)
    warm = options.office->convert(converter, source, produced, options.timeout);
  switch (warm.kind) {
    case OfficeOutcome::Kind::Converted:
      break;
    case OfficeOutcome::Kind::Failed:
      run.err = warm.detail;
      break;
    case OfficeOutcome::Kind::TimedOut:
      return timed_out();
    case OfficeOutcome::Kind::Unavailable: {
      // An instance ended by the program's end is no cause to start another converter.
      if (live_conversions().ending.load()) return err(std::string(kEndingDetail));
      VX_TRY_ASSIGN(cold, convert_cold(converter, folder, source, options));
      if (live_conversions().ending.load()) return err(std::string(kEndingDetail));
      if (cold.timed_out) return timed_out();
      run = std::move(cold);
      break;
    }
  }

  const fs::path render = folder / kRender;
  std::error_code ec;
  bool made = fs::exists(produced, ec);
  if (made) {
    fs::rename(produced, render, ec);
    made = !ec;
  }
  if (!made) {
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

// Removes the entries of `dir` whose names begin with the conversion folders' prefix, with all
// they hold, but for those of runs still alive; of those named without their run, with
// `older_than`, only those last changed longer ago than that.
std::size_t remove_conversion_entries(const fs::path& dir,
                                      std::optional<std::chrono::seconds> older_than) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8::lossy(it->path().filename().string());
    if (!name.starts_with(kFolderPrefix)) continue;
    const auto run = folder_run(std::string_view(name).substr(kFolderPrefix.size()));
    if (run && run_alive(*run)) continue;
    // A time in the future (a clock set back) counts as young: the folder is kept.
    struct stat st {};
    if (!run && older_than &&
        (::lstat(it->path().c_str(), &st) != 0 ||
         now.tv_sec - st.st_mtim.tv_sec <= older_than->count()))
      continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) ++removed;
  }
  return removed;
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
  return "native";
}

void warm_converter(std::string_view ext, const ConversionOptions& options) {
  if (options.office == nullptr || ext == "pdf" || !application_name(ext)) return;
  if (const auto converter = find_program(kConverter, options.search_path))
    options.office->warm(*converter, ext, options.timeout);
}

Result<ByteView, std::string> pdf_as_own_rendition(ByteView bytes) {
  if (!starts_with_pdf_magic(as_text(bytes))) return err(std::string(texts::kPdfNotPdf));
  return bytes;
}

Result<PdfRendition, std::string> convert_to_pdf(std::string_view ext, ByteView bytes,
                                                 const ConversionOptions& options) {
  if (ext == "pdf") {
    VX_TRY_ASSIGN(own, pdf_as_own_rendition(bytes));
    PdfRendition r;
    r.pdf.assign(own.begin(), own.end());
    r.fidelity = RenderFidelity::Native;
    return r;
  }
  const auto app = application_name(ext);
  if (!app) return err(std::string(texts::kUnsupportedKind) + std::string(ext));

  std::optional<std::string> detail;
  if (const auto converter = find_program(kConverter, options.search_path)) {
    auto converted = convert_with_application(*converter, ext, bytes, options);
    if (converted.ok()) {
      PdfRendition r;
      r.pdf = std::move(converted).value();
      r.fidelity = RenderFidelity::NativeApp;
      return r;
    }
    detail = std::move(converted).error();
    // The program is ending: nothing more is made of the document.
    if (live_conversions().ending.load()) return err(final_error(*app, detail));
  }

  if (ext == "csv") return compose_text_only(split_csv_lines(utf8::lossy(as_text(bytes))));
  if (ext == "docx") {
    auto xml = formats::read_document_xml(bytes);
    if (xml.ok()) {
      return compose_text_only(split_docx_text_lines(formats::extract_docx_text(*xml).text));
    }
  }
  return err(final_error(*app, detail));
}

std::size_t cleanup_conversion_folders(const std::filesystem::path& temp_dir,
                                       std::chrono::seconds older_than) {
  return remove_conversion_entries(temp_dir, older_than);
}

std::size_t cleanup_conversion_folders() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return ec ? 0 : cleanup_conversion_folders(temp);
}

std::size_t cleanup_conversion_leftovers(const fs::path& data_dir) {
  (void)remove_leftover_office_files(data_dir / kOfficeFolder);
  return remove_conversion_entries(data_dir / kConversionsFolder, std::nullopt);
}

void end_conversions(OfficeInstance* office) {
  LiveConversions& live = live_conversions();
  const auto until = std::chrono::steady_clock::now() + kEndWait;
  {
    const std::lock_guard lock(live.mutex);
    live.ending = true;
  }
  if (office != nullptr) office->close();
  std::unique_lock lock(live.mutex);
  live.changed.wait_until(lock, until, [&] { return live.folders.empty(); });
  // A conversion that has not let go of its folder by now is not waited for.
  for (const fs::path& folder : live.folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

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
