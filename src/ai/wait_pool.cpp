/*
 * Runs blocking tasks on threads that are created as load demands and then kept until stop().
 * submit() queues a task and either wakes an idle thread or adds one; run() takes tasks from the
 * front and executes them unlocked. The queue, the thread list, the idle count and the stopped
 * flag are all guarded by one mutex.
 */
#include "ai/wait_pool.h"

#include <new>

#include "base/log.h"
#include "util/memory.h"

namespace drelva::ai {

WaitPool::WaitPool(std::size_t max_threads, std::size_t max_queued)
    : max_threads_(max_threads ? max_threads : 1), max_queued_(max_queued) {}

WaitPool::~WaitPool() { stop(); }

Status WaitPool::submit(Task task) {
  std::lock_guard lock(mu_);
  if (stopped_) return fail(AppError::internal("the application is shutting down"));
  if (queue_.size() >= max_queued_) return fail(AppError::internal("too many requests are waiting - try again shortly"));
  queue_.push_back(std::move(task));
  // idle_ still counts threads that were notified but have not yet woken, so it is compared with
  // the queue length. With one idle thread and one task already queued, a second task gives 1 >=
  // 2, which is false, and a new thread is tried.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return {};
  }
  if (threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this](std::stop_token) { run(stop_.get_token()); });
    } catch (const std::exception& e) {
      // No thread to be had: the task waits for a running one (or fails when there is none).
      log::error(log::kServer, "could not start a waiting thread: {}", e.what());
      // The lock has been held since the push, so the back of the queue is still this task.
      if (threads_.empty()) {
        queue_.pop_back();
        return fail(AppError::internal("too many requests are waiting - try again shortly"));
      }
    }
  }
  cv_.notify_one();
  return {};
}

void WaitPool::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    // The stopped flag is looked at only once the queue is empty, so tasks queued before stop()
    // still run.
    if (queue_.empty()) {
      if (stopped_) return;
      ++idle_;
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    bool out_of_memory = false;
    try {
      task(st);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::exception& e) {
      log::error(log::kServer, "waiting task failed: {}", e.what());
    } catch (...) {
      log::error(log::kServer, "waiting task failed");
    }
    // Room for the answer a reply dropped unanswered gives (http/deferred.h).
    if (out_of_memory) release_memory_reserve();
    task = nullptr;  // what the task held (its reply, a connection) goes before the next wait
    if (out_of_memory) {
      log::error(log::kServer, "out of memory while waiting for a reply");
      hold_memory_reserve();
    }
    lock.lock();
  }
}

void WaitPool::stop() {
  // Joining happens outside the lock, because workers need it to finish. A task that calls stop()
  // would wait for itself, hence the detach.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
    stop_.request_stop();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
}

std::size_t WaitPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

WaitPool& wait_pool() {
  static WaitPool pool(512, 4096);
  return pool;
}

}  // namespace drelva::ai
