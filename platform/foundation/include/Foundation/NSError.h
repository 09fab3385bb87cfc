// Foundation's error object as our stand-ins hand it out: a domain, a code and the text a user
// would see. Shared ownership stands in for the platform's reference counting; null means no error.
#pragma once

#include <memory>
#include <string>

// Errors that carry a Core Audio or file-system status as their code.
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";

struct NSError {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  // The text the platform prints for an error object: domain, code and description.
  std::string description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
  }
};

using NSErrorPtr = std::shared_ptr<const NSError>;
