// Whether the Zoom client and its CptHost process run, from the names of the running
// applications: each name is lower-cased and searched for "zoom" and "cpthost".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norva_list_apps {

// The result lines, in order: "Zoom and CptHost are running" as soon as a name completes the
// pair (the names after it are not looked at), otherwise "Zoom is not running" and/or
// "CptHost is not running". A missing name matches nothing.
std::vector<std::string> meetingClientLines(const std::vector<std::optional<std::string>>& names);

}  // namespace norva_list_apps
