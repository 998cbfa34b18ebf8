#pragma once
// Unstructured asynchronous tasks (Swift's Task): a body that runs off the main thread,
// with a priority, a handle that can cancel it, and a cancellable sleep on the platform
// clock. Cancellation is cooperative: a cancelled task notices it only where it asks
// (`sleep`, `isCurrentTaskCancelled`); code already under way runs to its end.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.h"
#include "platform.h"

namespace lumaret::platform {

enum class TaskPriority { background, utility, medium, userInitiated, inherited };

// The handle of one task. Thread-safe; shared by the runtime and its holders. Dropping
// the handle neither cancels nor waits for the task.
class Task {
 public:
  void cancel() { cancellation_.cancel(); }
  bool isCancelled() const { return cancellation_.isCancelled(); }
  bool isFinished() const;
  // Blocks until the body has returned. From inside a task, the waiting task counts as
  // idle for ThreadTaskRuntime::waitForIdle.
  void wait();

  Cancellation& cancellation() { return cancellation_; }
  TaskPriority priority() const { return priority_; }

 private:
  friend class ThreadTaskRuntime;
  explicit Task(TaskPriority priority) : priority_(priority) {}

  Cancellation cancellation_;
  TaskPriority priority_;
  mutable std::mutex mutex_;
  std::condition_variable finishedChanged_;
  bool finished_ = false;
  class ThreadTaskRuntime* runtime_ = nullptr;
};

using TaskHandle = std::shared_ptr<Task>;

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  // Starts `body` as a new task and returns at once (Task.detached / Task(priority:)).
  virtual TaskHandle detach(TaskPriority priority, std::function<void()> body) = 0;
  // Task.sleep(nanoseconds:) for the calling task on the platform clock. Fails with the
  // cancellation error, at once, when the task is or becomes cancelled. Outside any task
  // it cannot be cancelled.
  virtual Status sleep(std::chrono::nanoseconds duration) = 0;
};

inline TaskRuntime& taskRuntime() { return detail::family(&Platform::tasks, "TaskRuntime"); }

// The error that a cancelled sleep reports (Swift's CancellationError).
Error cancellationError();
// The task whose body runs on the calling thread, or nullptr.
Task* currentTask();
bool isCurrentTaskCancelled();

// Every task on its own thread, sleeping on the given clock. Backends share it: with a
// SystemClock it is the real runtime, with a ManualClock the simulated one. The
// destructor cancels every task and joins its thread.
class ThreadTaskRuntime final : public TaskRuntime {
 public:
  explicit ThreadTaskRuntime(Clock& clock);
  ~ThreadTaskRuntime() override;

  TaskHandle detach(TaskPriority priority, std::function<void()> body) override;
  Status sleep(std::chrono::nanoseconds duration) override;

  // Blocks until every task has finished, sleeps on the clock or waits for another
  // task: the moment when only a move of the clock can make progress. For tests.
  void waitForIdle();
  // Cancels every task and waits until all have finished.
  void cancelAll();
  int liveTasks() const;

 private:
  friend class Task;
  // A task stops running until `ready` holds; waitForIdle treats a blocked task whose
  // wake-up is due as running, since it is about to be.
  void block(Task* task, std::function<bool()> ready);
  void unblock(Task* task);
  bool idle() const;

  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<TaskHandle, std::thread>> threads_;
  int running_ = 0;  // tasks neither finished nor blocked in sleep/wait
  std::vector<std::pair<Task*, std::function<bool()>>> blocked_;
};

}  // namespace lumaret::platform
