#include "platform/posix/headless_shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "executable.h"
#include "platform/foundation.h"
#include "platform/posix/process.h"
#include "platform/process.h"

namespace lumaret::platform::posix {

namespace {

void say(const std::string& what) { std::cerr << "Lumaret: " << what << std::endl; }

class HeadlessStatusItem final : public StatusItem {
 public:
  bool hasButton() override { return true; }
  void setButtonImage(const std::string&) override {}
  void setButtonImagePosition(int) override {}
  void setMenu(std::shared_ptr<Menu> menu) override {
    // The menu's actions are reachable only through the signals that end the run.
    menu_ = std::move(menu);
    say("status item ready with the control view (logo, Pause, Search, Inspect Data, Learn More, Quit "
        "Lumaret)");
  }

 private:
  std::shared_ptr<Menu> menu_;
};

class RunLoginItem final : public SMAppService {
 public:
  RunLoginItem(std::mutex& mutex, SMAppServiceStatus& status) : mutex_(mutex), status_(status) {}
  SMAppServiceStatus status() override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  Status registerAndReturnError() override {
    std::lock_guard lock(mutex_);
    status_ = SMAppServiceStatus::enabled;
    return Status();
  }

 private:
  std::mutex& mutex_;
  SMAppServiceStatus& status_;
};

}  // namespace

HeadlessShell::HeadlessShell(std::function<std::vector<RunningApplication>()> otherApplications)
    : otherApplications_(std::move(otherApplications)) {}

void HeadlessShell::addTo(Platform& platform) {
  platform.mainQueue = this;
  platform.application = this;
  platform.statusBar = this;
  platform.alerts = this;
  platform.workspace = this;
  platform.serviceManagement = this;
  platform.permissions = this;
}

void HeadlessShell::async(std::function<void()> work) {
  asyncAfter(std::chrono::nanoseconds(0), std::move(work));
}

void HeadlessShell::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::chrono::steady_clock::now() + delay, sequence_++, std::move(work)});
  }
  changed_.notify_all();
}

void HeadlessShell::run() {
  std::unique_lock lock(mutex_);
  while (!terminated_) {
    auto next = std::min_element(queue_.begin(), queue_.end(), [](const Queued& a, const Queued& b) {
      return a.due < b.due || (a.due == b.due && a.sequence < b.sequence);
    });
    if (next == queue_.end()) {
      changed_.wait(lock);
      continue;
    }
    if (next->due > std::chrono::steady_clock::now()) {
      changed_.wait_until(lock, next->due);
      continue;
    }
    std::function<void()> work = std::move(next->work);
    queue_.erase(next);
    lock.unlock();
    work();
    lock.lock();
  }
}

void HeadlessShell::terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  changed_.notify_all();
  currentProcess().exit(0);
}

std::shared_ptr<StatusItem> HeadlessShell::statusItemWithLength(double) {
  return std::make_shared<HeadlessStatusItem>();
}

ModalResponse HeadlessShell::runModal(const Alert& alert) {
  // Nobody can answer: the alert is written out and closed without a button.
  std::cerr << "Lumaret alert: " << alert.messageText << "\n" << alert.informativeText << std::endl;
  return NSModalResponseAbort;
}

bool HeadlessShell::openURL(const std::string& url) {
  say("open " + url);
  return true;
}

void HeadlessShell::activateFileViewerSelectingURLs(const std::vector<Path>& urls) {
  for (const auto& url : urls) say("reveal " + url.string());
}

std::vector<RunningApplication> HeadlessShell::runningApplications() {
  std::optional<std::string> ownIdentifier = mainBundle().bundleIdentifier();
  std::vector<RunningApplication> list{{ownIdentifier, ::getpid()}};
  if (otherApplications_) {
    for (RunningApplication& application : otherApplications_()) list.push_back(std::move(application));
  }
  // Another process of this very executable, run by the same user, is another instance of
  // this application; another user's is not (each user has an archive of their own).
  const Path ownExecutable = executable_path();
  const uid_t ownUser = ::geteuid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    struct stat owner {};
    if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ownUser) continue;
    std::error_code linkError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && !ownExecutable.empty() && exe == ownExecutable) list.push_back({ownIdentifier, pid});
  }
  return list;
}

std::unique_ptr<SMAppService> HeadlessShell::mainAppService() {
  return std::make_unique<RunLoginItem>(mutex_, loginItem_);
}

}  // namespace lumaret::platform::posix
