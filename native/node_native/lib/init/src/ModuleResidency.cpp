#include "ModuleResidency.h"

#include <dlfcn.h>

namespace norva_meetings {

void KeepModuleLoaded() {
  static const bool kept = [] {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&KeepModuleLoaded), &self) == 0 || self.dli_fname == nullptr) return false;
    // The copy that is already loaded, marked never to be unloaded; the handle is never closed.
    return dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  static_cast<void>(kept);
}

}  // namespace norva_meetings
