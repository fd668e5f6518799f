#pragma once
// A thread pool of fixed size for the network and model calls of one step. Worker tasks never
// touch the store: the caller takes the results and writes them on its own thread.
//
//   pool::ThreadPool workers(4);
//   pool::TaskSet<Answer> tasks(workers);
//   for (auto& offer : offers) tasks.submit([&offer] { return ask(offer); });
//   while (auto done = tasks.next_completed()) { ... done->index, done->outcome.get() ... }
//
// or, in submission order, `tasks.get(i)` for i = 0 .. size()-1.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace veltora::pool {

// The outcome of a task dropped before it started.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("tâche annulée") {}
};

class ThreadPool {
 public:
  // At least one worker, whatever is asked.
  explicit ThreadPool(std::size_t workers);
  // Drops the tasks not started yet and waits for the running ones.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Queues a job. `run` is called on a worker; `drop` instead when the job is cancelled
  // before it starts. Neither may throw out (an escaped exception is swallowed).
  void post(std::function<void()> run, std::function<void()> drop, const void* owner = nullptr);
  // Drops every queued job of that owner (all queued jobs when owner is null); gives how many.
  std::size_t cancel_pending(const void* owner = nullptr);
  // Drops queued jobs, waits for the running ones and ends the workers. Safe to call twice.
  void shutdown();

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> drop;
    const void* owner;
  };
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The value of a finished task, or the exception it ended with.
template <typename T>
class Outcome {
 public:
  explicit Outcome(T value) : state_(std::move(value)) {}
  explicit Outcome(std::exception_ptr error) : state_(std::move(error)) {}
  bool ok() const { return state_.index() == 0; }
  // The value; rethrows the task's exception.
  T& get() {
    if (auto* e = std::get_if<std::exception_ptr>(&state_)) std::rethrow_exception(*e);
    return std::get<T>(state_);
  }
  std::exception_ptr error() const {
    if (auto* e = std::get_if<std::exception_ptr>(&state_)) return *e;
    return nullptr;
  }

 private:
  std::variant<T, std::exception_ptr> state_;
};

// The message of a task's exception, for the step's log and error lines.
std::string error_text(const std::exception_ptr& error);

// The tasks of one step on a pool, with their results. Destroying the set cancels what has not
// started and waits for what runs, so tasks may safely refer to the caller's locals.
template <typename T>
class TaskSet {
 public:
  struct Done {
    std::size_t index;
    Outcome<T> outcome;
  };

  explicit TaskSet(ThreadPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}
  ~TaskSet() {
    cancel();
    wait_all();
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Queues a task; gives its index (0, 1, ... in submission order).
  std::size_t submit(std::function<T()> task) {
    std::size_t index;
    {
      std::lock_guard lock(state_->mutex);
      index = state_->results.size();
      state_->results.emplace_back();
      state_->done.push_back(false);
      ++state_->outstanding;
    }
    auto state = state_;
    pool_.post(
        [state, index, task = std::move(task)] {
          auto outcome = [&]() -> Outcome<T> {
            try {
              return Outcome<T>(task());
            } catch (...) {
              return Outcome<T>(std::current_exception());
            }
          }();
          state->finish(index, std::move(outcome));
        },
        [state, index] { state->finish(index, Outcome<T>(std::make_exception_ptr(Cancelled()))); }, state_.get());
    return index;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->results.size();
  }

  // Waits for task i and gives its outcome; each index may be taken once.
  Outcome<T> take(std::size_t i) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->done.at(i); });
    if (!state_->results[i]) throw std::logic_error("résultat déjà pris");
    Outcome<T> out = std::move(*state_->results[i]);
    state_->results[i].reset();
    return out;
  }
  // Waits for task i; its value, or its exception rethrown.
  T get(std::size_t i) { return take(i).get(); }

  // The next task to finish, in completion order; none once every submitted task was given.
  // Do not mix with take()/get() on the same set.
  std::optional<Done> next_completed() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->completed.empty() || state_->given == state_->results.size(); });
    if (state_->completed.empty()) return std::nullopt;
    std::size_t index = state_->completed.front();
    state_->completed.pop_front();
    ++state_->given;
    if (!state_->results[index]) return Done{index, Outcome<T>(std::make_exception_ptr(std::logic_error("résultat déjà pris")))};
    Done done{index, std::move(*state_->results[index])};
    state_->results[index].reset();
    return done;
  }

  // Tasks not started yet end as Cancelled; running ones go on.
  std::size_t cancel() { return pool_.cancel_pending(state_.get()); }

  // Waits until every submitted task has finished or been cancelled.
  void wait_all() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->outstanding == 0; });
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Outcome<T>>> results;
    std::deque<std::size_t> completed;
    std::size_t outstanding = 0;
    std::vector<bool> done;
    std::size_t given = 0;

    void finish(std::size_t index, Outcome<T> outcome) {
      std::lock_guard lock(mutex);
      results[index].emplace(std::move(outcome));
      done[index] = true;
      completed.push_back(index);
      --outstanding;
      changed.notify_all();
    }
  };

  ThreadPool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace veltora::pool
