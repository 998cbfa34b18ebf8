#pragma once
// Why a step of the indexer failed, and what becomes of its page record. The steps return
// Expected<T, Failure> (a value, or this); exceptions of the libraries they call (image
// codec, OCR) are turned into failures where they are called.
#include <string>

#include "expected.h"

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

}  // namespace lumaret::server
