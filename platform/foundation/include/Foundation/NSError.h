// Foundation's error object as our stand-ins hand it out: a domain, a code and the text a user
// would see. Shared ownership stands in for the platform's reference counting; null means no error.
#pragma once

#include <memory>
#include <string>

struct NSError {
  std::string domain;
  long code = 0;
  std::string localizedDescription;
};

using NSErrorPtr = std::shared_ptr<const NSError>;
