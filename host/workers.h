// Work spread over threads: as many as are useful, no more, and never a failure because the
// system would not start one more.
#ifndef PALLEMO_HOST_WORKERS_H
#define PALLEMO_HOST_WORKERS_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace pallemo_host {

// Runs job(0) to job(jobs - 1), each once, on up to `threads` threads: never more than there are
// jobs or cores, the calling thread among them. A thread the system refuses to start leaves its
// share to those that run.
template <class Job>
void run_jobs(std::size_t jobs, unsigned threads, const Job &job) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t useful = std::min<std::size_t>({std::size_t(std::max(1u, threads)), jobs, cores});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next++) < jobs;) job(k);
  };
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 1; t < useful; ++t) pool.emplace_back(work);
  } catch (const std::system_error &) {
    // Fewer threads: the work is shared among those that started.
  }
  work();
  for (auto &t : pool) t.join();
}

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_WORKERS_H
