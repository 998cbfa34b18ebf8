#include "tasks.h"

namespace lumaret::platform {

namespace {
thread_local Task* tCurrentTask = nullptr;
}

Error cancellationError() { return Error{"Swift.CancellationError", 1, "The operation was cancelled."}; }

Task* currentTask() { return tCurrentTask; }

bool isCurrentTaskCancelled() { return tCurrentTask && tCurrentTask->isCancelled(); }

bool Task::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void Task::wait() {
  Task* self = tCurrentTask;
  if (self == this) return;  // a task waiting for itself would never wake
  if (self && self->runtime_) self->runtime_->block(self, [this] { return isFinished(); });
  {
    std::unique_lock lock(mutex_);
    finishedChanged_.wait(lock, [&] { return finished_; });
  }
  if (self && self->runtime_) self->runtime_->unblock(self);
}

ThreadTaskRuntime::ThreadTaskRuntime(Clock& clock) : clock_(clock) {}

ThreadTaskRuntime::~ThreadTaskRuntime() { cancelAll(); }

TaskHandle ThreadTaskRuntime::detach(TaskPriority priority, std::function<void()> body) {
  TaskHandle task(new Task(priority));
  task->runtime_ = this;
  std::lock_guard lock(mutex_);
  // Threads of finished tasks are joined here so that they do not pile up.
  std::erase_if(threads_, [](auto& entry) {
    if (!entry.first->isFinished()) return false;
    entry.second.join();
    return true;
  });
  ++running_;
  threads_.emplace_back(task, std::thread([this, task, body = std::move(body)] {
                          tCurrentTask = task.get();
                          body();
                          tCurrentTask = nullptr;
                          {
                            std::lock_guard runtimeLock(mutex_);
                            --running_;
                            {
                              std::lock_guard taskLock(task->mutex_);
                              task->finished_ = true;
                            }
                          }
                          task->finishedChanged_.notify_all();
                          changed_.notify_all();
                        }));
  return task;
}

Status ThreadTaskRuntime::sleep(std::chrono::nanoseconds duration) {
  Task* task = tCurrentTask;
  // One deadline for the clock and for waitForIdle, fixed before anybody can move the clock.
  Date deadline = clock_.now() + std::chrono::duration_cast<Date::duration>(duration);
  if (!task || task->runtime_ != this) {
    Cancellation never;
    clock_.sleepUntil(deadline, never);
    return Status();
  }
  if (task->isCancelled()) return Unexpected(cancellationError());
  block(task, [this, task, deadline] { return task->isCancelled() || clock_.now() >= deadline; });
  bool completed = clock_.sleepUntil(deadline, task->cancellation());
  unblock(task);
  if (!completed) return Unexpected(cancellationError());
  return Status();
}

void ThreadTaskRuntime::block(Task* task, std::function<bool()> ready) {
  {
    std::lock_guard lock(mutex_);
    --running_;
    blocked_.emplace_back(task, std::move(ready));
  }
  changed_.notify_all();
}

void ThreadTaskRuntime::unblock(Task* task) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
    std::erase_if(blocked_, [&](const auto& entry) { return entry.first == task; });
  }
  changed_.notify_all();
}

bool ThreadTaskRuntime::idle() const {
  if (running_ != 0) return false;
  for (const auto& [task, ready] : blocked_)
    if (ready()) return false;
  return true;
}

void ThreadTaskRuntime::waitForIdle() {
  std::unique_lock lock(mutex_);
  // Re-checked now and then as well: a due wake-up (a cancelled task, a moved clock)
  // is noticed without anybody notifying this thread.
  while (!idle()) changed_.wait_for(lock, std::chrono::milliseconds(1));
}

void ThreadTaskRuntime::cancelAll() {
  std::vector<std::pair<TaskHandle, std::thread>> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& [task, thread] : threads) task->cancel();
  for (auto& [task, thread] : threads) thread.join();
}

int ThreadTaskRuntime::liveTasks() const {
  std::lock_guard lock(mutex_);
  int live = 0;
  for (auto& entry : threads_) live += entry.first->isFinished() ? 0 : 1;
  return live;
}

}  // namespace lumaret::platform
