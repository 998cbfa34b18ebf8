#pragma once
// The application's error enumeration. Only AXWindowError, with a message, is raised.
#include <string>

#include "platform/platform.h"

namespace lumaret {

struct LumaretError {
  enum class Case { AXWindowError, windowInfoIncomplete, failCreateUIApplication };

  Case kind = Case::AXWindowError;
  std::string message;  // AXWindowError only

  static LumaretError AXWindowError(std::string message) { return {Case::AXWindowError, std::move(message)}; }

  // As the error prints in the log, e.g. AXWindowError("Can't get pid and windowName").
  std::string description() const;
  // The platform's view of it: default domain and code, no user information.
  platform::Error error() const;
};

}  // namespace lumaret
