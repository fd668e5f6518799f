/*
 * Runs queued jobs on a fixed set of threads. A job given to post() ends either with run on a
 * worker, or with drop on the thread that cancels it or has it refused after shutdown. mutex_
 * guards the queue and the stop flag, and is released before either callback is called.
 */
#include "veltora/pool.hpp"

#include "veltora/log.hpp"

#include <algorithm>

namespace veltora::pool {

namespace {
const log::Logger kLog("veltora.pool");

// An exception leaving a worker's thread function would end the whole program, so it is logged
// here instead.
void call_quietly(const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (const std::exception& e) {
    kLog.error("tâche interrompue : {}", e.what());
  } catch (...) {
    kLog.error("tâche interrompue");
  }
}
}  // namespace

ThreadPool::ThreadPool(std::size_t workers) {
  workers = std::max<std::size_t>(1, workers);
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::post(std::function<void()> run, std::function<void()> drop, const void* owner) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(Job{std::move(run), std::move(drop), owner});
      wake_.notify_one();
      return;
    }
  }
  call_quietly(drop);
}

std::size_t ThreadPool::cancel_pending(const void* owner) {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (owner == nullptr || it->owner == owner) {
        dropped.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Called without the lock, so a drop may itself use the pool without deadlock.
  for (auto& job : dropped) call_quietly(job.drop);
  return dropped.size();
}

void ThreadPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Makes the destructor do nothing after an explicit shutdown.
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cancel_pending(nullptr);
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void ThreadPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping_ is set.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    call_quietly(job.run);
  }
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erreur inconnue";
  }
}

}  // namespace veltora::pool
