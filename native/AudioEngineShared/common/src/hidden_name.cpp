#include "hidden_name.h"

#include <unistd.h>

#include <climits>

namespace norva_meetings {

std::string hiddenNameBeside(const std::filesystem::path& folder, const std::string& name, const std::string& tail) {
  // The longest file name the folder takes (NAME_MAX where it cannot tell).
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const size_t room = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  const size_t fixed = 1 + tail.size();
  size_t end = name.size();
  if (end + fixed > room) {
    end = room > fixed ? room - fixed : 0;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  }
  return '.' + name.substr(0, end) + tail;
}

}  // namespace norva_meetings
