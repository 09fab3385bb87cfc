/*
 * Builds capture-flow snapshots from the Core Audio device enumerator and hands out the change
 * monitor. buildSnapshot reads the default capture device's UID before enumerating, so each device
 * can be flagged against it as it is added, and that one UID fills both default roles.
 */
#include "AudioDevicesPlatformMac.h"

#include "AudioDeviceEnumeratorMac.h"

namespace norva_meetings {

namespace {

// One wide character per byte, the byte read as unsigned: no decoding, so wstringToString gives
// the same bytes back.
std::wstring Utf8ToWide(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (unsigned char byte : s) out.push_back(static_cast<wchar_t>(byte));
  return out;
}

bool IsCaptureFlow(const std::wstring& flow) { return flow == L"capture" || flow == L"input"; }

}  // namespace

// The two boolean options are not used on this platform.
Snapshot AudioDevicesPlatformMac::buildSnapshot(const std::wstring& flow, bool, bool) {
  Snapshot snapshot;
  if (!IsCaptureFlow(flow)) return snapshot;

  AudioDeviceEnumeratorMac enumerator;
  const uint32_t defaultDevice = enumerator.GetDefaultCaptureChecked();
  std::string defaultUid;
  // A zero device or an unreadable UID leaves both defaults empty, and then no device is flagged,
  // since each flag test needs a non-empty default.
  if (defaultDevice != 0 && enumerator.GetDeviceUID(defaultDevice, defaultUid)) {
    snapshot.defaultMultimediaId = Utf8ToWide(defaultUid);
    snapshot.defaultCommunicationsId = snapshot.defaultMultimediaId;
  }

  enumerator.EnumerateCapture(
      [&](uint32_t, const std::string& uid, const std::string& name) {
        if (uid.empty()) return true;
        // Keys and defaults are widened from the UID bytes the same way, so a device whose UID
        // matches the default's compares equal here.
        std::wstring key = Utf8ToWide(uid);
        DeviceState device;
        device.name = Utf8ToWide(name);
        device.state = L"active";
        device.isDefaultMultimedia = !snapshot.defaultMultimediaId.empty() && snapshot.defaultMultimediaId == key;
        device.isDefaultCommunications =
            !snapshot.defaultCommunicationsId.empty() && snapshot.defaultCommunicationsId == key;
        snapshot.devices.try_emplace(std::move(key), std::move(device));
        return true;
      },
      false);
  return snapshot;
}

std::unique_ptr<IDeviceChangeMonitor> AudioDevicesPlatformMac::createMonitor(const std::wstring&) {
  // The adapter watches through the globals this platform was made with, so a monitor built after
  // a new initialize reports through that newer record.
  return std::make_unique<DeviceChangeMonitorAdapterMac>(*globals);
}

std::unique_ptr<IAudioDevicesPlatform> MakeAudioDevicesPlatform(GlobalObjects& globals) {
  return std::make_unique<AudioDevicesPlatformMac>(globals);
}

}  // namespace norva_meetings
