#pragma once
// How a step of the indexer ended: a value, or the failure that stops the page record and
// says what becomes of it. The steps return these; exceptions of the libraries they call
// (image codec, OCR) are turned into failures where they are called.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumaret::server {

enum class FailureKind {
  // The record's own content (a page record without lines, a broken PNG): two error lines,
  // its files removed, no row; the pass goes on with the next record.
  RECORD,
  // Its files cannot be read now for a reason the user can mend (permissions): the record
  // stays for a later pass, the reason is logged when it first appears; the pass goes on.
  KEPT,
  // The machine, the OCR model, the journal or the database: every later record would meet
  // it too. The pass stops and the record stays untouched for the next pass.
  PASS,
};

struct Failure {
  FailureKind kind;
  std::string message;
};

// A step's value, or its failure.
template <class T = std::monostate>
class [[nodiscard]] Outcome {
 public:
  Outcome() requires std::is_same_v<T, std::monostate> : value_(T{}) {}
  Outcome(T value) : value_(std::move(value)) {}
  Outcome(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // REQUIRES: !ok().
  const Failure& failure() const { return failure_; }

 private:
  std::optional<T> value_;
  Failure failure_{FailureKind::RECORD, {}};
};

using Status = Outcome<>;

}  // namespace lumaret::server
