// Names of hidden working files kept beside an output until they take its place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace norva_meetings {

// The longest name a file in `folder` may have: no longer than the folder takes, nor than what is
// left of the longest path once `folder` and a separator are in it.
size_t longestNameIn(const std::filesystem::path& folder);

// "." + `name` + `tail`, with `name` shortened (at a whole UTF-8 character) where the whole would be
// longer than `folder` takes, or where `folder` + "/" + the whole would be longer than a path may be,
// so that any name the folder accepts for the output works.
std::string hiddenNameBeside(const std::filesystem::path& folder, const std::string& name, const std::string& tail);

}  // namespace norva_meetings
