// The HAL of the simulated audio machine: objects (the system, devices, streams, taps), their
// properties and property listeners, device I/O procedures, process taps and aggregate devices.
// Four-character codes are spelled as on the platform so that logs and tests read the same.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreAudioTypes/HostTime.h>
#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

using AudioObjectID = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioStreamID = AudioObjectID;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, UInt32 addressCount,
                                                     const AudioObjectPropertyAddress* addresses, void* clientData);
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime, void* clientData);
struct OpaqueAudioDeviceIOProcID;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProcID*;

constexpr UInt32 CoreAudioFourCC(const char (&c)[5]) {
  return (UInt32(UInt8(c[0])) << 24) | (UInt32(UInt8(c[1])) << 16) | (UInt32(UInt8(c[2])) << 8) | UInt32(UInt8(c[3]));
}

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = CoreAudioFourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = CoreAudioFourCC("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = CoreAudioFourCC("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = CoreAudioFourCC("****");
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMaster = 0;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = CoreAudioFourCC("****");

// System object.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = CoreAudioFourCC("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = CoreAudioFourCC("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = CoreAudioFourCC("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = CoreAudioFourCC("sOut");
// Any object.
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = CoreAudioFourCC("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = CoreAudioFourCC("lnam");
// Devices.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = CoreAudioFourCC("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceNameCFString = kAudioObjectPropertyName;
// The older name and manufacturer reads: C strings copied into the caller's buffer, cut at its end
// (without a zero byte) when the text and its zero byte do not fit.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceName = CoreAudioFourCC("name");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceManufacturer = CoreAudioFourCC("makr");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsHidden = CoreAudioFourCC("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = CoreAudioFourCC("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = CoreAudioFourCC("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = CoreAudioFourCC("slay");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = CoreAudioFourCC("sfmt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = CoreAudioFourCC("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = CoreAudioFourCC("fsiz");
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = CoreAudioFourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = CoreAudioFourCC("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = CoreAudioFourCC("livn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = CoreAudioFourCC("goin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = CoreAudioFourCC("gone");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIOStoppedAbnormally = CoreAudioFourCC("stpd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = CoreAudioFourCC("volm");
// Streams.
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = CoreAudioFourCC("ltnc");
// Taps and aggregate devices.
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = CoreAudioFourCC("tfmt");
constexpr AudioObjectPropertySelector kAudioTapPropertyUID = CoreAudioFourCC("tuid");
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyClockDevice = CoreAudioFourCC("apcd");

constexpr AudioClassID kAudioDeviceClassID = CoreAudioFourCC("adev");
constexpr AudioClassID kAudioAggregateDeviceClassID = CoreAudioFourCC("aagg");
constexpr AudioClassID kAudioStreamClassID = CoreAudioFourCC("astr");
constexpr AudioClassID kAudioTapClassID = CoreAudioFourCC("tcls");
constexpr AudioClassID kAudioSystemObjectClassID = CoreAudioFourCC("asys");

constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = CoreAudioFourCC("bltn");
constexpr UInt32 kAudioDeviceTransportTypeUSB = CoreAudioFourCC("usb ");
constexpr UInt32 kAudioDeviceTransportTypeBluetooth = CoreAudioFourCC("blue");
constexpr UInt32 kAudioDeviceTransportTypeBluetoothLE = CoreAudioFourCC("blea");
constexpr UInt32 kAudioDeviceTransportTypeVirtual = CoreAudioFourCC("virt");
constexpr UInt32 kAudioDeviceTransportTypeAggregate = CoreAudioFourCC("grup");
constexpr UInt32 kAudioDeviceTransportTypeHDMI = CoreAudioFourCC("hdmi");

enum : OSStatus {
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = static_cast<OSStatus>(CoreAudioFourCC("stop")),
  kAudioHardwareUnspecifiedError = static_cast<OSStatus>(CoreAudioFourCC("what")),
  kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(CoreAudioFourCC("who?")),
  kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(CoreAudioFourCC("!siz")),
  kAudioHardwareIllegalOperationError = static_cast<OSStatus>(CoreAudioFourCC("nope")),
  kAudioHardwareBadObjectError = static_cast<OSStatus>(CoreAudioFourCC("!obj")),
  kAudioHardwareBadDeviceError = static_cast<OSStatus>(CoreAudioFourCC("!dev")),
  kAudioHardwareBadStreamError = static_cast<OSStatus>(CoreAudioFourCC("!str")),
  kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(CoreAudioFourCC("unop")),
  kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(CoreAudioFourCC("!dat")),
  kAudioDevicePermissionsError = static_cast<OSStatus>(CoreAudioFourCC("!hog")),
};

// What a device start returns when the device does not answer in time.
#ifndef MACH_RCV_TIMED_OUT
#define MACH_RCV_TIMED_OUT 0x10004003
#endif

// Keys of the aggregate-device and sub-tap descriptions (C strings, used with CFSTR).
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceClockDeviceKey "clock"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"
#define kAudioSubTapDriftCompensationQualityKey "drift quality"

CORESIM_API Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
CORESIM_API OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                   Boolean* outSettable);
CORESIM_API OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                    UInt32 qualifierSize, const void* qualifier, UInt32* outDataSize);
// A CFString property hands out a new reference that the caller releases.
CORESIM_API OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize,
                                                void* outData);
CORESIM_API OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                                const void* data);
// Listeners are called on the machine's one notification thread. Removing a listener waits for a
// call of it that is under way, unless the remover is that notification thread itself.
CORESIM_API OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                    AudioObjectPropertyListenerProc listener, void* clientData);
CORESIM_API OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                       AudioObjectPropertyListenerProc listener, void* clientData);

// I/O procedures run on the device's own I/O thread. Stopping waits for a cycle under way, unless
// the caller is that I/O thread.
CORESIM_API OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                               AudioDeviceIOProcID* outProcID);
CORESIM_API OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
CORESIM_API OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
CORESIM_API OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);

CORESIM_API OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* outDevice);
CORESIM_API OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);
CORESIM_API OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);

// A process tap's description. The tap hears what the process's output units play (every process
// but the excluded ones, for a global tap) and the injected sound of other applications.
class __attribute__((visibility("default"))) CATapDescription {
 public:
  CATapDescription();
  // A stereo mix of every process except the listed ones.
  CATapDescription& initStereoGlobalTapButExcludeProcesses(const std::vector<AudioObjectID>& processes);
  void setMuteBehavior(int behavior) { muteBehavior_ = behavior; }
  void setName(const std::string& name) { name_ = name; }
  void setPrivate(bool value) { private_ = value; }
  void setExclusive(bool value) { exclusive_ = value; }
  int muteBehavior() const { return muteBehavior_; }
  const std::string& name() const { return name_; }
  bool isPrivate() const { return private_; }
  bool isExclusive() const { return exclusive_; }
  bool isStereoGlobal() const { return stereoGlobal_; }
  const std::vector<AudioObjectID>& processes() const { return processes_; }
  // Upper-case 8-4-4-4-12 text, fixed for the life of the description.
  const std::string& UUIDString() const { return uuid_; }

 private:
  std::string uuid_;
  std::string name_;
  std::vector<AudioObjectID> processes_;
  int muteBehavior_ = 0;
  bool private_ = false;
  bool exclusive_ = false;
  bool stereoGlobal_ = false;
};

CORESIM_API OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTap);
