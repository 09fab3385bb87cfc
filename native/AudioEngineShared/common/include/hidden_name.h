// Names of hidden working files kept beside an output until they take its place.
#pragma once

#include <filesystem>
#include <string>

namespace norva_meetings {

// "." + `name` + `tail`, with `name` shortened (at a whole UTF-8 character) where the whole would be
// longer than `folder` takes, or where `folder` + "/" + the whole would be longer than a path may be,
// so that any name the folder accepts for the output works.
std::string hiddenNameBeside(const std::filesystem::path& folder, const std::string& name, const std::string& tail);

}  // namespace norva_meetings
