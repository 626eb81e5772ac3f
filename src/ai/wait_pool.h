#pragma once
// Threads that wait on outside services for deferred replies (http/deferred.h): a send waits up
// to minutes on a model provider, a web search up to seconds on a search engine. The waits run
// here, never on the server's workers, so any number of slow calls leaves every other route
// answering at once.
//
// A thread is started on demand while fewer than `max_threads` exist and none is idle; beyond
// that, tasks queue (up to `max_queued`, then submit refuses). Each task gets the pool's stop
// token: stopping (at exit) ends waits in progress through net::Request::stop, and the
// destructor joins every thread. A task's exception is caught and logged.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"

namespace drelva::ai {

class WaitPool {
 public:
  using Task = std::function<void(std::stop_token)>;

  WaitPool(std::size_t max_threads, std::size_t max_queued);
  ~WaitPool();
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  // Internal "too many requests are waiting - try again shortly" when the queue is full, or
  // "the application is shutting down" once stopped. A refused task is dropped unrun.
  Status submit(Task task);
  // Asks every wait to end, then joins the threads; queued tasks run with a stopped token.
  void stop();
  std::size_t thread_count() const;

 private:
  void run(std::stop_token st);

  const std::size_t max_threads_, max_queued_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> queue_;
  std::vector<std::jthread> threads_;
  std::stop_source stop_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

// The process-wide pool of the AI and web-search routes (512 threads, 4096 queued); it is
// stopped when the process exits.
WaitPool& wait_pool();

}  // namespace drelva::ai
