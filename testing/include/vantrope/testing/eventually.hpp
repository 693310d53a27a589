// Waiting in a test for a condition that another thread or process brings about: polled, with
// a generous bound instead of a fixed delay.
#pragma once

#include <chrono>
#include <thread>

namespace vantrope::testing {

// Whether `done` came to hold within `within`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vantrope::testing
