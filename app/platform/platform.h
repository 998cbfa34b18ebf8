#pragma once
// The seam between the application and the operating system. Each service family has
// its own header with a small abstract interface and one accessor (`fileManager()`,
// `screenCapture()`, ...). A backend implements the families and installs them once at
// start-up with `install<Family>(impl)`; the logic never learns which backend runs.
//
// Contract: install before any thread uses a family; the installer keeps ownership and
// keeps the object alive until it installs another one (or nullptr). Reaching a family
// that nothing installed is a programming error and aborts with the family's name.
#include <atomic>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

namespace lumaret::platform {

namespace detail {
[[noreturn]] void missingFamily(const char* name);

template <class Family>
std::atomic<Family*>& slot() {
  static std::atomic<Family*> installed{nullptr};
  return installed;
}
}  // namespace detail

template <class Family>
void install(Family* impl) {
  detail::slot<Family>().store(impl, std::memory_order_release);
}

template <class Family>
Family& installed() {
  Family* impl = detail::slot<Family>().load(std::memory_order_acquire);
  if (!impl) detail::missingFamily(typeid(Family).name());
  return *impl;
}

template <class Family>
bool isInstalled() {
  return detail::slot<Family>().load(std::memory_order_acquire) != nullptr;
}

// An error as the platform reports it: a domain, a code and a text for people
// (NSError's localizedDescription). `description()` is what "%@" prints.
struct Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  std::string description() const;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an error, for operations without a value.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), ok_(false) {}
  static Status success() { return Status(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace lumaret::platform
