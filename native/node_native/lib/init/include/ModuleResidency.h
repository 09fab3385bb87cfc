// Keeping an addon in memory for as long as code of it may still run.
#pragma once

namespace norva_meetings {

// Keeps the shared library that holds this code loaded until the process ends. A host unloads an
// addon when the last environment that loaded it is gone (a worker's end); code of the addon that
// the system runs later on a thread of its own, such as the answer to a permission request (which
// comes whenever the user answers), would then run in memory that is no longer mapped.
void KeepModuleLoaded();

}  // namespace norva_meetings
