#pragma once
// A shared library cut short (a partial copy, a disk that filled up) still opens: the loader maps the
// parts its headers name, and the process ends with SIGBUS when it first touches a page past the file's
// end. Checking that the headers, and every part of the file they name, lie within the file lets such a
// library be passed over before it is loaded.

#include <string>

namespace norva_whisper {

// Why the file at `path` is no whole 64-bit ELF shared object, or an empty string when its headers and
// every segment and the section table they name lie within the file.
std::string sharedObjectProblem(const std::string& path);

}  // namespace norva_whisper
