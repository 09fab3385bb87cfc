// Audio components and I/O audio units of the simulated machine: HALOutput, VoiceProcessingIO and
// DefaultOutput. Input callbacks and AudioUnitRender are fed from the bound device's I/O thread;
// output units are pulled through their render callback on that thread.
#pragma once

#include <CoreAudio/CoreAudio.h>

using OSType = UInt32;
using AudioUnitPropertyID = UInt32;
using AudioUnitScope = UInt32;
using AudioUnitElement = UInt32;
using AudioUnitRenderActionFlags = UInt32;

struct OpaqueAudioComponent;
struct ComponentInstanceRecord;
using AudioComponent = OpaqueAudioComponent*;
using AudioComponentInstance = ComponentInstanceRecord*;
using AudioUnit = AudioComponentInstance;

struct AudioComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
};

using AURenderCallback = OSStatus (*)(void* refCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* timeStamp, UInt32 busNumber, UInt32 numberFrames,
                                      AudioBufferList* ioData);
struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

struct AUVoiceIOOtherAudioDuckingConfiguration {
  Boolean mEnableAdvancedDucking;
  UInt32 mDuckingLevel;
};

constexpr OSType kAudioUnitType_Output = CoreAudioFourCC("auou");
constexpr OSType kAudioUnitSubType_HALOutput = CoreAudioFourCC("ahal");
constexpr OSType kAudioUnitSubType_VoiceProcessingIO = CoreAudioFourCC("vpio");
constexpr OSType kAudioUnitSubType_DefaultOutput = CoreAudioFourCC("def ");
constexpr OSType kAudioUnitManufacturer_Apple = CoreAudioFourCC("appl");

enum : AudioUnitScope {
  kAudioUnitScope_Global = 0,
  kAudioUnitScope_Input = 1,
  kAudioUnitScope_Output = 2,
};

enum : AudioUnitPropertyID {
  kAudioUnitProperty_StreamFormat = 8,
  kAudioUnitProperty_MaximumFramesPerSlice = 14,
  kAudioUnitProperty_SetRenderCallback = 23,
  kAudioOutputUnitProperty_CurrentDevice = 2000,
  kAudioOutputUnitProperty_IsRunning = 2001,
  kAudioOutputUnitProperty_EnableIO = 2003,
  kAudioOutputUnitProperty_SetInputCallback = 2005,
  kAudioOutputUnitProperty_HasIO = 2006,
  kAUVoiceIOProperty_BypassVoiceProcessing = 2100,
  kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101,
  kAUVoiceIOProperty_MuteOutput = 2104,
  kAUVoiceIOProperty_OtherAudioDuckingConfiguration = 2108,
};

enum : UInt32 {
  kAUVoiceIOOtherAudioDuckingLevelDefault = 0,
  kAUVoiceIOOtherAudioDuckingLevelMin = 10,
  kAUVoiceIOOtherAudioDuckingLevelMid = 20,
  kAUVoiceIOOtherAudioDuckingLevelMax = 30,
};

enum : AudioUnitRenderActionFlags {
  kAudioUnitRenderAction_OutputIsSilence = 1u << 4,
};

enum : OSStatus {
  kAudioUnitErr_InvalidProperty = -10879,
  kAudioUnitErr_InvalidParameter = -10878,
  kAudioUnitErr_InvalidElement = -10877,
  kAudioUnitErr_NoConnection = -10876,
  kAudioUnitErr_FailedInitialization = -10875,
  kAudioUnitErr_TooManyFramesToProcess = -10874,
  kAudioUnitErr_FormatNotSupported = -10868,
  kAudioUnitErr_Uninitialized = -10867,
  kAudioUnitErr_InvalidScope = -10866,
  kAudioUnitErr_PropertyNotWritable = -10865,
  kAudioUnitErr_CannotDoInCurrentContext = -10863,
  kAudioUnitErr_InvalidPropertyValue = -10851,
  kAudioUnitErr_PropertyNotInUse = -10850,
  kAudioUnitErr_Initialized = -10849,
  kAudioComponentErr_InstanceInvalidated = -66749,
};

CORESIM_API AudioComponent AudioComponentFindNext(AudioComponent start, const AudioComponentDescription* description);
CORESIM_API OSStatus AudioComponentGetDescription(AudioComponent component, AudioComponentDescription* outDescription);
CORESIM_API OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* outInstance);
// Stops the unit first (waiting for its I/O cycle unless called from it).
CORESIM_API OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance);

CORESIM_API OSStatus AudioUnitInitialize(AudioUnit unit);
CORESIM_API OSStatus AudioUnitUninitialize(AudioUnit unit);
CORESIM_API OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                          AudioUnitElement element, const void* data, UInt32 dataSize);
CORESIM_API OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                          AudioUnitElement element, void* outData, UInt32* ioDataSize);
CORESIM_API OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                              AudioUnitElement element, UInt32* outDataSize, Boolean* outWritable);
// Only valid inside the unit's input callback: fills ioData with this cycle's input in the client
// format set on (output scope, element 1). Buffers with a null mData get storage owned by the unit.
CORESIM_API OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* timeStamp, UInt32 busNumber, UInt32 numberFrames,
                                     AudioBufferList* ioData);
CORESIM_API OSStatus AudioOutputUnitStart(AudioUnit unit);
// Waits for the bound device's I/O cycle under way, unless called from that device's I/O thread.
CORESIM_API OSStatus AudioOutputUnitStop(AudioUnit unit);
