#include "cpus.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace pallemo_hostkit {

unsigned usable_cpus() {
#if defined(__linux__)
  // A machine of more processors than cpu_set_t holds needs a mask of its own size.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t(1) << 20); cpus *= 2) {
    std::vector<unsigned long> bits((cpus + 8 * sizeof(unsigned long) - 1) / (8 * sizeof(unsigned long)));
    cpu_set_t *set = reinterpret_cast<cpu_set_t *>(bits.data());
    const std::size_t size = bits.size() * sizeof(unsigned long);
    if (sched_getaffinity(0, size, set) == 0) return unsigned(std::max(1, CPU_COUNT_S(size, set)));
    if (errno != EINVAL) break;
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pallemo_hostkit
