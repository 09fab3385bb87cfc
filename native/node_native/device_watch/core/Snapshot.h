// The devices of one flow at one moment, and what changed between two such moments.
//
// Texts are byte-widened UTF-8: one wide character per byte, 0 to 255, so the ordinary wide-string
// order is the byte order of the UTF-8 text and wstringToString gives the bytes back unchanged.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace norva_meetings {

struct DeviceState {
  std::wstring name;
  std::wstring shortName;  // always empty on macOS
  std::wstring state;      // "active" for every device on macOS
  bool isDefaultMultimedia = false;
  bool isDefaultCommunications = false;
};

struct Snapshot {
  std::map<std::wstring, DeviceState> devices;  // by identifier (the device UID)
  std::wstring defaultMultimediaId;             // empty: no default
  std::wstring defaultCommunicationsId;
};

struct SnapshotChanges {
  std::vector<std::wstring> added;  // each list in identifier order
  std::vector<std::wstring> removed;
  std::vector<std::wstring> updated;  // a new name or a default flag changed
  bool multimediaDefaultChanged = false;
  bool communicationsDefaultChanged = false;
  std::wstring previousMultimediaId;
  std::wstring previousCommunicationsId;

  bool empty() const {
    return added.empty() && removed.empty() && updated.empty() && !multimediaDefaultChanged &&
           !communicationsDefaultChanged;
  }
};

// Short names and states are not compared.
SnapshotChanges DiffSnapshots(const Snapshot& before, const Snapshot& after);

}  // namespace norva_meetings
