/*
 * Compares two snapshots of one flow key by key. Walking the newer map finds added and updated
 * identifiers, walking the older one finds removed ones, and the two default identifiers are
 * compared as whole strings. Both walks follow the map's key order, so each list comes out sorted
 * by identifier.
 */
#include "Snapshot.h"

namespace norva_meetings {

SnapshotChanges DiffSnapshots(const Snapshot& before, const Snapshot& after) {
  SnapshotChanges changes;
  for (const auto& [id, now] : after.devices) {
    const auto was = before.devices.find(id);
    if (was == before.devices.end()) {
      changes.added.push_back(id);
    } else if (was->second.name != now.name || was->second.isDefaultMultimedia != now.isDefaultMultimedia ||
               was->second.isDefaultCommunications != now.isDefaultCommunications) {
      changes.updated.push_back(id);
    }
  }
  for (const auto& entry : before.devices)
    if (!after.devices.contains(entry.first)) changes.removed.push_back(entry.first);

  // The previous identifiers are kept even when unchanged; the flags say whether they matter, e.g.
  // empty before and "X" after counts as changed.
  changes.previousMultimediaId = before.defaultMultimediaId;
  changes.previousCommunicationsId = before.defaultCommunicationsId;
  changes.multimediaDefaultChanged = before.defaultMultimediaId != after.defaultMultimediaId;
  changes.communicationsDefaultChanged = before.defaultCommunicationsId != after.defaultCommunicationsId;
  return changes;
}

}  // namespace norva_meetings
