#pragma once
// ServiceManagement: the application as a login item (SMAppService.mainApp).
#include <memory>

#include "platform.h"

namespace lumaret::platform {

enum class SMAppServiceStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

class SMAppService {
 public:
  virtual ~SMAppService() = default;
  virtual SMAppServiceStatus status() = 0;
  virtual Status registerAndReturnError() = 0;
};

class ServiceManagement {
 public:
  virtual ~ServiceManagement() = default;
  virtual std::unique_ptr<SMAppService> mainAppService() = 0;
};
inline ServiceManagement& serviceManagement() {
  return detail::family(&Platform::serviceManagement, "ServiceManagement");
}

}  // namespace lumaret::platform
