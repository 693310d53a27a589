// How many threads a pool sized by the machine should have: the CPUs this process may run on,
// not every CPU the machine has (a process started under taskset or in a container limited to
// a few CPUs gets that many).
#pragma once

namespace vantrope {

// The CPUs in the calling thread's affinity mask, or the machine's count when the mask cannot
// be read; at least 1. Asked anew on each call: callers that size a pool once keep the answer.
unsigned usable_cores();

}  // namespace vantrope
