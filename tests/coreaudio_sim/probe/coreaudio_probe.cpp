// Test-only program: prints what a process sees of the simulated machine, for black-box tests of
// the scenario file. Usage: coreaudio_probe [--wait-ms N]  (prints, waits N ms, prints again)
#include <CoreAudio/CoreAudio.h>
#include <CoreAudioSim/Control.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads a string property from an object's global scope and returns it as UTF-8. It gives "?" when
// the read fails, yields no string, or the text does not fit the 512-byte buffer. The string is
// released once copied.
std::string text(AudioObjectID id, AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, 0};
  CFStringRef s = nullptr;
  UInt32 size = sizeof s;
  if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &s) != noErr || !s) return "?";
  char buffer[512];
  std::string out = CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "?";
  CFRelease(s);
  return out;
}

// The status is ignored, so a failed read leaves the ID at 0, and that 0 is then passed to text()
// like any other ID.
AudioObjectID systemId(AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectID id = 0;
  UInt32 size = sizeof id;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id);
  return id;
}

void print() {
  AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  // Asks for the size first and sizes the list from it; a failed size read leaves size 0 and
  // prints no devices.
  AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data());
  for (AudioObjectID id : ids)
    std::printf("device %s \"%s\"\n", text(id, kAudioDevicePropertyDeviceUID).c_str(),
                text(id, kAudioObjectPropertyName).c_str());
  std::printf("default input %s\n",
              text(systemId(kAudioHardwarePropertyDefaultInputDevice), kAudioDevicePropertyDeviceUID).c_str());
  std::printf("default output %s\n",
              text(systemId(kAudioHardwarePropertyDefaultOutputDevice), kAudioDevicePropertyDeviceUID).c_str());
  // Prints the simulator's microphone authorization as a plain integer.
  std::printf("mic authorization %d\n", coreaudio_sim::micAuthorization());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  print();
  // Only the exact form "--wait-ms N" waits and prints again; std::stoi throws if N is not a
  // number.
  if (argc == 3 && std::strcmp(argv[1], "--wait-ms") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[2])));
    // "--" separates the two printouts so a test can tell the before and after states apart.
    std::printf("--\n");
    print();
  }
  return 0;
}
