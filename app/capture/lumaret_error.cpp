#include "capture/lumaret_error.h"

namespace lumaret {

std::string LumaretError::description() const {
  switch (kind) {
    case Case::AXWindowError:
      return "AXWindowError(\"" + message + "\")";
    case Case::windowInfoIncomplete:
      return "windowInfoIncomplete";
    case Case::failCreateUIApplication:
      return "failCreateUIApplication";
  }
  return {};
}

platform::Error LumaretError::error() const {
  long code = static_cast<long>(kind);
  return platform::Error{
      "Lumaret.LumaretError", code,
      "The operation couldn’t be completed. (Lumaret.LumaretError error " + std::to_string(code) + ".)"};
}

}  // namespace lumaret
