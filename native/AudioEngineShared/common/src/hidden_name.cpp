#include "hidden_name.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace norva_meetings {

namespace {

// What pathconf says of the folder, or `fallback` where it cannot tell.
size_t folderLimit(const std::filesystem::path& folder, int name, size_t fallback) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), name);
  return limit > 0 ? static_cast<size_t>(limit) : fallback;
}

}  // namespace

size_t longestNameIn(const std::filesystem::path& folder) {
  // What is left of the longest path counts its terminating NUL.
  size_t room = folderLimit(folder, _PC_NAME_MAX, NAME_MAX);
  if (!folder.empty()) {
    const size_t pathRoom = folderLimit(folder, _PC_PATH_MAX, PATH_MAX) - 1;
    const size_t used = folder.native().size() + 1;
    room = std::min(room, pathRoom > used ? pathRoom - used : 0);
  }
  return room;
}

std::string hiddenNameBeside(const std::filesystem::path& folder, const std::string& name, const std::string& tail) {
  const size_t room = longestNameIn(folder);
  const size_t fixed = 1 + tail.size();
  size_t end = name.size();
  if (end + fixed > room) {
    end = room > fixed ? room - fixed : 0;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  }
  return '.' + name.substr(0, end) + tail;
}

}  // namespace norva_meetings
