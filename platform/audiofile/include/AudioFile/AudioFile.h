// Audio files for reading, over our own RIFF reader: WAV only (integer PCM, float, and
// WAVE_FORMAT_EXTENSIBLE of either; other WAV encodings open and describe themselves by their
// format tag but are not decoded). Also the file-type and flag values that ExtAudioFile shares.
//
// A data size that runs past the end of the file is cut to the whole frames present: the file
// reads as the frames it holds, and kAudioFilePropertyDeclaredPacketCount tells that it was cut. A
// data size of 0 or 0xFFFFFFFF (a writer that has not finished, or streams) reads to the end of the file.
//
// Reads address the sample data by byte offset. A read that reaches the end of the sample data
// hands back the bytes it got and returns kAudioFileEndOfFileError (-39).
//
// A file may be used from any thread, but by one thread at a time.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>

struct OpaqueAudioFileID;
using AudioFileID = OpaqueAudioFileID*;
using AudioFileTypeID = UInt32;
using AudioFilePropertyID = UInt32;

enum : AudioFileTypeID {
  kAudioFileWAVEType = 0x57415645,      // 'WAVE'
  kAudioFileM4AType = 0x6D346166,       // 'm4af'
  kAudioFileMP3Type = 0x4D504733,       // 'MPG3'
  kAudioFileAAC_ADTSType = 0x61647473,  // 'adts'
};

enum : UInt32 {
  kAudioFileFlags_EraseFile = 1,  // creating a file replaces one that exists
};

using AudioFilePermissions = int8_t;
enum : AudioFilePermissions {
  kAudioFileReadPermission = 0x01,
  kAudioFileWritePermission = 0x02,
  kAudioFileReadWritePermission = 0x03,
};

enum : AudioFilePropertyID {
  kAudioFilePropertyFileFormat = 0x66666D74,            // 'ffmt' AudioFileTypeID
  kAudioFilePropertyDataFormat = 0x64666D74,            // 'dfmt' AudioStreamBasicDescription
  kAudioFilePropertyAudioDataByteCount = 0x62636E74,    // 'bcnt' UInt64
  kAudioFilePropertyAudioDataPacketCount = 0x70636E74,  // 'pcnt' UInt64
  kAudioFilePropertyDataOffset = 0x646F6666,            // 'doff' SInt64, file offset of the sample data
  // Ours, not the platform's: UInt64, the packets the header declares. More than the packet count
  // when the file was cut inside its sample data (the packet count is what it holds); equal to it
  // otherwise, also when the header declares no length.
  kAudioFilePropertyDeclaredPacketCount = 0x64706374,  // 'dpct'
};

enum : OSStatus {
  kAudioFileUnspecifiedError = 0x7768743F,            // 'wht?' a read of the file failed
  kAudioFileUnsupportedFileTypeError = 0x7479703F,    // 'typ?' not a WAV file, or not a regular file
  kAudioFileUnsupportedDataFormatError = 0x666D743F,  // 'fmt?'
  kAudioFileUnsupportedPropertyError = 0x7074793F,    // 'pty?'
  kAudioFileBadPropertySizeError = 0x2173697A,        // '!siz'
  kAudioFilePermissionsError = 0x70726D3F,            // 'prm?'
  kAudioFileInvalidFileError = 0x6474613F,            // 'dta?' a damaged header
  kAudioFileOperationNotSupportedError = 0x6F703F3F,  // 'op??'
  kAudioFileNotOpenError = -38,
  kAudioFileEndOfFileError = -39,
  kAudioFilePositionError = -40,
  kAudioFileFileNotFoundError = -43,
};

// WAVE format tags other than integer PCM and float are described with this format ID: 'ms' and
// the tag in the low 16 bits.
constexpr AudioFormatID kAudioFormatMicrosoftWaveTagBase = 0x6D730000;

extern "C" {

// Read permission only; the type hint is ignored (every file is probed as WAV).
OSStatus AudioFileOpenURL(CFURLRef inFileRef, AudioFilePermissions inPermissions, AudioFileTypeID inFileTypeHint,
                          AudioFileID* outAudioFile);

OSStatus AudioFileClose(AudioFileID inAudioFile);

// *ioDataSize: the buffer's size on entry (it must be the property's exact size), bytes written on return.
OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID, UInt32* ioDataSize,
                              void* outPropertyData);

// Reads *ioNumBytes bytes of sample data at inStartingByte; *ioNumBytes is the count read on return.
// inUseCache is ignored.
OSStatus AudioFileReadBytes(AudioFileID inAudioFile, Boolean inUseCache, SInt64 inStartingByte, UInt32* ioNumBytes,
                            void* outBuffer);
}
