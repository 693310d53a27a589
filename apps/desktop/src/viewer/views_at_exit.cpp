/*
 * Closes the views still open at the end of the process by turning each into one action and
 * running the actions in parallel against a common deadline. The overloads lead to the one that
 * takes both viewers, which gathers the actions and hands them to run_all_within. The answer
 * speaks only of finishing in time: a close that the server did not take still counts as finished.
 */
#include "viewer/views_at_exit.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "viewer/human_view.hpp"
#include "viewer/secure_view.hpp"

namespace vantrope::desktop {
namespace {

// Runs every action on a thread of its own and waits until all have finished, at most `bound`.
// The threads are detached: one that outlasts the bound goes on until the process ends.
bool run_all_within(std::vector<std::function<void()>> actions, std::chrono::milliseconds bound) {
  // Held through a shared_ptr by the waiting function and each thread's closure, since a detached
  // thread may finish after the function has returned.
  struct Remaining {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t count = 0;
  };
  // Fixed before the first thread starts, so the time spent starting threads counts against the
  // bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto remaining = std::make_shared<Remaining>();
  // Set to the full number up front: counting up per thread could let an early finisher reach zero
  // while others were still to be started.
  remaining->count = actions.size();
  bool all_started = true;
  for (auto& action : actions) {
    const auto done = [remaining] {
      {
        std::lock_guard lock(remaining->mutex);
        --remaining->count;
      }
      remaining->finished.notify_all();
    };
    try {
      // An action must not let an exception out: leaving a thread's function that way terminates
      // the process.
      std::thread([action = std::move(action), done] {
        action();
        done();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: that close is not made.
      all_started = false;
      // Counted as done so that the wait does not run to the deadline for a thread that never
      // existed; all_started still makes the answer false.
      done();
    }
  }
  std::unique_lock lock(remaining->mutex);
  return remaining->finished.wait_until(lock, deadline, [&] { return remaining->count == 0; }) &&
         all_started;
}

}  // namespace

bool close_views_at_exit(const BrokerSlot& slot, CredentialAccess credentials,
                         ViewSessionRegistry& views, std::chrono::milliseconds bound) {
  return close_views_at_exit(slot, std::make_shared<const SecureViewer>(slot, credentials, views),
                             std::make_shared<const HumanViewer>(slot, std::move(credentials)),
                             bound);
}

bool close_views_at_exit(const BrokerSlot& slot, std::shared_ptr<const SecureViewer> secure,
                         std::shared_ptr<const HumanViewer> human,
                         std::chrono::milliseconds bound) {
  std::vector<std::function<void()>> closes;
  for (ViewCounters& counters : secure->take_all_views())
    closes.emplace_back(
        [secure, counters = std::move(counters)] { secure->report_closed(counters); });
  // Without a broker state there is no list of human views, and only the secure ones are closed.
  if (const auto state = slot.get(); state.ok())
    for (std::string& id : (*state)->native_views.session_ids())
      closes.emplace_back([human, id = std::move(id)] { human->close_at_exit(id); });
  return run_all_within(std::move(closes), bound);
}

bool close_views_at_exit(std::chrono::milliseconds bound) {
  return close_views_at_exit(process_broker_slot(), credential_access(), process_view_sessions(),
                             bound);
}

}  // namespace vantrope::desktop
