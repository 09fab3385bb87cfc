// Output audio queues of the simulated machine: buffers play on the default output device (the
// device's I/O thread pulls them) and come back through the output callback, which runs on a
// thread of the queue's own.
#pragma once

#include <CoreAudio/CoreAudio.h>

struct OpaqueAudioQueue;
using AudioQueueRef = OpaqueAudioQueue*;
struct __CFRunLoop;
using CFRunLoopRef = __CFRunLoop*;

struct AudioQueueBuffer {
  const UInt32 mAudioDataBytesCapacity;
  void* const mAudioData;
  UInt32 mAudioDataByteSize;
  void* mUserData;
  const UInt32 mPacketDescriptionCapacity;
  AudioStreamPacketDescription* const mPacketDescriptions;
  UInt32 mPacketDescriptionCount;
};
using AudioQueueBufferRef = AudioQueueBuffer*;

using AudioQueueOutputCallback = void (*)(void* userData, AudioQueueRef queue, AudioQueueBufferRef buffer);

enum : OSStatus {
  kAudioQueueErr_InvalidBuffer = -66687,
  kAudioQueueErr_BufferEmpty = -66686,
  kAudioQueueErr_InvalidQueueType = -66682,
  kAudioQueueErr_InvalidDevice = -66680,
  kAudioQueueErr_InvalidQueue = -66671,  // disposed or never made
};

// Linear PCM, Float32 packed (any channel count), else kAudioFormatUnsupportedDataFormatError.
CORESIM_API OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* format, AudioQueueOutputCallback callback,
                                         void* userData, CFRunLoopRef runLoop, CFStringRef runLoopMode, UInt32 flags,
                                         AudioQueueRef* outQueue);
CORESIM_API OSStatus AudioQueueAllocateBuffer(AudioQueueRef queue, UInt32 byteSize, AudioQueueBufferRef* outBuffer);
CORESIM_API OSStatus AudioQueueFreeBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer);
CORESIM_API OSStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer, UInt32 packetDescCount,
                                             const AudioStreamPacketDescription* packetDescs);
// Plays on the default output device from now on.
CORESIM_API OSStatus AudioQueueStart(AudioQueueRef queue, const AudioTimeStamp* startTime);
// Waits for the output device's cycle under way (unless called from it); never for the callback
// thread, so a callback may wait for a lock that the stopping thread holds.
CORESIM_API OSStatus AudioQueueStop(AudioQueueRef queue, Boolean immediate);
// Stops the queue; no callback starts after it returns (one under way finishes on its own thread).
CORESIM_API OSStatus AudioQueueDispose(AudioQueueRef queue, Boolean immediate);

enum : OSStatus {
  kAudioFormatUnsupportedDataFormatError = static_cast<OSStatus>(CoreAudioFourCC("fmt?")),
};
