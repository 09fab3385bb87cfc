// The format service's answers about the one encoder there is: the sample rates and channel counts
// at which ExtAudioFileCreateWithURL makes AAC files, so that a caller can say why a format was
// refused.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>

using AudioFormatPropertyID = UInt32;

enum : AudioFormatPropertyID {
  // Specifier: an AudioFormatID. Value: AudioValueRange[], ascending; each range holds one rate.
  kAudioFormatProperty_AvailableEncodeSampleRates = 0x61657372,  // 'aesr'
  // Specifier: an AudioStreamBasicDescription of the format. Value: UInt32[], ascending.
  kAudioFormatProperty_AvailableEncodeNumberChannels = 0x61766E63,  // 'avnc'
};

enum : OSStatus {
  kAudioFormatUnsupportedPropertyError = 0x70726F70,  // 'prop'
  kAudioFormatBadSpecifierSizeError = 0x21737063,     // '!spc'
  kAudioFormatUnknownFormatError = 0x21666D74,        // '!fmt': no encoder for that format
};

extern "C" {

// *outPropertyDataSize: the bytes the whole value takes.
OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID inPropertyID, UInt32 inSpecifierSize, const void* inSpecifier,
                                    UInt32* outPropertyDataSize);

// *ioPropertyDataSize: the room at outPropertyData on entry; the bytes written on return (the
// entries that fit).
OSStatus AudioFormatGetProperty(AudioFormatPropertyID inPropertyID, UInt32 inSpecifierSize, const void* inSpecifier,
                                UInt32* ioPropertyDataSize, void* outPropertyData);
}
