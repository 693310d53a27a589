// Pools are sized from the CPUs that the process may run on, which a mask narrower than the
// machine (taskset, a container's cpuset) makes fewer than the machine has.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "vantrope/support/cores.hpp"

namespace vantrope {
namespace {

// The CPUs of the calling thread's mask, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

TEST(UsableCores, FollowTheAffinityMaskNotTheMachine) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(usable_cores(), cpus.size());
  // Narrowed to one CPU, then to two where there are two, on a thread of its own so that the
  // test's own thread keeps its mask.
  for (std::size_t wanted : {std::size_t{1}, std::size_t{2}}) {
    if (wanted > cpus.size()) continue;
    SCOPED_TRACE(wanted);
    unsigned seen = 0;
    std::thread narrowed([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < wanted; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
      seen = usable_cores();
    });
    narrowed.join();
    EXPECT_EQ(seen, wanted);
  }
}

}  // namespace
}  // namespace vantrope
