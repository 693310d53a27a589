/*
 * Checks a decrypted PDF, opens it once and files it under a random token, through which it is
 * then rendered, searched and finally removed. Registration does its checks and the opening
 * without the lock and takes it only to file the session, while removal moves a session out under
 * the lock and clears it afterwards. Failed registration, replacement and removal all close the
 * document before its bytes are overwritten. An exception during a render or search poisons the
 * registry for good: registering, rendering and searching then fail and removal finds nothing, but
 * the list of unreported counters keeps working.
 */
#include "viewer/view_sessions.hpp"

#include <algorithm>
#include <utility>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/seal-view/render.hpp"

namespace vantrope::desktop {
namespace {

// Clears the PDF over its whole capacity (the allocator clears on release only what it gave).
void clear_pdf(core::SecureBytes& pdf) {
  // Growing to the existing capacity does not reallocate, so the clear reaches the bytes past the
  // old size too: with 10 bytes used of 16, all 16 are overwritten.
  pdf.resize(pdf.capacity());
  core::secure_clear(pdf.data(), pdf.size());
  core::SecureBytes().swap(pdf);
}

// Closes the open document first: it reads the bytes until it is closed.
void release(ViewSession& session) {
  session.document.reset();
  clear_pdf(session.pdf);
}

// The initialisers are positional and must follow the field order of ViewCounters. The page figure
// is the number of distinct pages rendered, not the number of renders.
ViewCounters counters_and_release(ViewSession& session) {
  ViewCounters counters{session.document_id, session.session_id, session.viewed_pages.size(),
                        session.page_count, session.searches};
  release(session);
  return counters;
}

}  // namespace

Result<RegisteredView> ViewSessionRegistry::register_view_session(
    std::string document_id, std::string session_id, core::SecureBytes pdf, std::string tile,
    std::string footer, UtcTime expires_at, std::vector<view::ComposedLine> lines) {
  // The size test comes first so that the comparison never reads past a shorter or empty buffer.
  if (pdf.size() < 4 || !std::equal(pdf.begin(), pdf.begin() + 4, "%PDF")) {
    clear_pdf(pdf);
    return err(std::string(kNotViewable));
  }
  ViewSession session;
  session.pdf = std::move(pdf);
  // The document reads the bytes in place, so it is opened over session.pdf after the move, not
  // over the parameter. Later moves of the session must hand over the same buffer, or the open
  // document would point at freed memory.
  auto document = view::LoadedDocument::open(ByteView(session.pdf.data(), session.pdf.size()));
  if (!document.ok()) {
    release(session);
    return err(document.error().display());
  }
  session.document.emplace(std::move(document).value());
  auto layout = view::page_aspect_ratios(*session.document);
  if (!layout.ok()) {
    release(session);
    return err(layout.error().display());
  }
  // Both ends are accepted: 1 and 2000 pages pass, 0 and 2001 are refused.
  if (layout->page_count < 1 || layout->page_count > kMaxViewPages) {
    release(session);
    return err(std::string(kPageCountOutOfRange) + std::to_string(layout->page_count));
  }
  // Built while the layout still holds its ratios: the answer copies them, and the session takes
  // the originals by move further down.
  RegisteredView answer{core::random_hex(kViewTokenBytes), layout->aspect_ratios, expires_at,
                        layout->page_count};
  session.document_id = std::move(document_id);
  session.session_id = std::move(session_id);
  session.tile = std::move(tile);
  session.footer = std::move(footer);
  session.aspect_ratios = std::move(layout->aspect_ratios);
  session.lines = std::move(lines);
  session.expires_at = expires_at;
  session.page_count = layout->page_count;

  std::lock_guard lock(mutex_);
  if (poisoned_) {
    release(session);
    return err(std::string(kRegistryPoisoned));
  }
  const auto found = sessions_.find(answer.view_token);
  // The old session is released before the assignment because members are assigned in declaration
  // order: its PDF buffer would otherwise be replaced while its document was still open over it.
  if (found != sessions_.end()) {
    release(found->second);
    found->second = std::move(session);
  } else {
    sessions_.emplace(answer.view_token, std::move(session));
  }
  return answer;
}

Result<Bytes> ViewSessionRegistry::render_session_page(std::string_view view_token,
                                                       std::uint16_t page, std::uint16_t width) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return err(std::string(kRegistryPoisoned));
  try {
    const auto found = sessions_.find(std::string(view_token));
    if (found == sessions_.end()) return err(std::string(kNoViewSession));
    ViewSession& session = found->second;
    // The moment of expiry itself still counts as valid; only a later clock reading is refused.
    if (clock_() > session.expires_at) return err(std::string(kViewExpired));
    // Pages count from zero, so a view of 3 pages accepts 0, 1 and 2.
    if (page >= session.page_count) return err(std::string(kNoSuchPage));
    auto png = view::render_page(*session.document, page, width, {session.tile, session.footer});
    if (!png.ok()) return err(png.error().display());
    // Reached only after a successful render, so failed ones are not counted. Rendering pages 0, 2
    // and 0 again leaves two entries.
    auto& viewed = session.viewed_pages;
    if (std::find(viewed.begin(), viewed.end(), page) == viewed.end()) viewed.push_back(page);
    return std::move(png).value();
  } catch (...) {
    // Still under the lock, which was taken outside the try block. Ordinary error results return
    // earlier and do not poison the registry.
    poisoned_ = true;
    return err(std::string(kRegistryPoisoned));
  }
}

Result<ViewHits> ViewSessionRegistry::search_view_session(std::string_view view_token,
                                                          std::string_view query) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return err(std::string(kRegistryPoisoned));
  try {
    const auto found = sessions_.find(std::string(view_token));
    if (found == sessions_.end()) return err(std::string(kNoViewSession));
    ViewSession& session = found->second;
    if (clock_() > session.expires_at) return err(std::string(kViewExpired));
    // A composed rendition is searched through its stored lines; without any, the text comes from
    // the open document.
    auto hits = session.lines.empty() ? view::search_document(*session.document, query)
                                      : view::search_lines(session.lines, query);
    if (!hits.ok()) return err(hits.error().display());
    // A search that finds nothing still counts, one that fails does not.
    session.searches += 1;
    return ViewHits{std::move(hits).value(), session.session_id};
  } catch (...) {
    poisoned_ = true;
    return err(std::string(kRegistryPoisoned));
  }
}

std::optional<ViewCounters> ViewSessionRegistry::remove_view_session(std::string_view view_token) {
  std::optional<ViewSession> taken;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    const auto found = sessions_.find(std::string(view_token));
    if (found == sessions_.end()) return std::nullopt;
    // Once moved out, the session can no longer be reached by token, so the release below needs no
    // lock and does not hold up other views.
    taken.emplace(std::move(found->second));
    sessions_.erase(found);
  }
  return counters_and_release(*taken);
}

std::vector<ViewCounters> ViewSessionRegistry::remove_all_view_sessions() {
  std::unordered_map<std::string, ViewSession> taken;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return {};
    taken.swap(sessions_);
  }
  std::vector<ViewCounters> counters;
  for (auto& [token, session] : taken) counters.push_back(counters_and_release(session));
  return counters;
}

void ViewSessionRegistry::keep_unreported(ViewCounters counters) {
  std::lock_guard lock(mutex_);
  // Keeps at most one entry per session: a second failed report replaces the counters of the first
  // instead of adding to them.
  std::erase_if(unreported_,
                [&](const ViewCounters& kept) { return kept.session_id == counters.session_id; });
  unreported_.push_back(std::move(counters));
}

std::optional<ViewCounters> ViewSessionRegistry::take_unreported(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(unreported_.begin(), unreported_.end(),
                   [&](const ViewCounters& kept) { return kept.session_id == session_id; });
  if (found == unreported_.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator.
  ViewCounters taken = std::move(*found);
  unreported_.erase(found);
  return taken;
}

std::vector<ViewCounters> ViewSessionRegistry::take_all_unreported() {
  std::lock_guard lock(mutex_);
  return std::exchange(unreported_, {});
}

std::size_t ViewSessionRegistry::unreported() const {
  std::lock_guard lock(mutex_);
  return unreported_.size();
}

std::size_t ViewSessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

ViewSessionRegistry& process_view_sessions() {
  static ViewSessionRegistry registry;
  return registry;
}

}  // namespace vantrope::desktop
