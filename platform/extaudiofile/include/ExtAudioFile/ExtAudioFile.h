// Extended audio files over FFmpeg (see FFmpegAudio.h): reading M4A/AAC, MP3 and WAV into
// signed-integer PCM of the caller's choosing (the client format), and writing AAC-LC into new M4A
// files from such PCM.
//
// - Client formats: linear PCM, signed integer, packed, interleaved, native byte order, 16, 24 or
//   32 bits, any rate and 1 to 64 channels; anything else gives kExtAudioFileError_InvalidDataFormat
//   (kExtAudioFileError_NonPCMClientFormat when it is not linear PCM). Reading or writing before
//   a client format is set gives kExtAudioFileError_InvalidOperationOrder.
// - A read fills every frame asked for, unless the file ends first. A file that ends well before
//   the length its container states (a cut or damaged M4A, an MP3 cut behind its frame-count
//   header) fails the read that meets that end with kAudioFileInvalidFileError; a WAV file whose
//   data chunk declares more than the file holds, or a file that decodes no frame of the length
//   it states, fails to open.
// - Writing: file type kAudioFileM4AType with an AAC file format only; no channel layout. The bit
//   rate is ffaudio::defaultAacBitRate for the file's rate and channels. Nothing reaches the index
//   until ExtAudioFileDispose, whose status says whether the file is complete. A file that was
//   given no audio is not completed (an M4A file without an audio track is no audio file):
//   ExtAudioFileDispose then returns kAudioFileInvalidFileError.
// - A write that fails because the disk is full returns dskFulErr; any other failed write or
//   close returns ioErr.
//
// A file may be used from any thread, but by one thread at a time.
#pragma once

#include <AudioFile/AudioFile.h>
#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>

struct OpaqueExtAudioFile;
using ExtAudioFileRef = OpaqueExtAudioFile*;
using ExtAudioFilePropertyID = UInt32;
struct AudioChannelLayout;

enum : ExtAudioFilePropertyID {
  kExtAudioFileProperty_FileDataFormat = 0x66666D74,    // 'ffmt' AudioStreamBasicDescription (get)
  kExtAudioFileProperty_ClientDataFormat = 0x63666D74,  // 'cfmt' AudioStreamBasicDescription (get, set)
  kExtAudioFileProperty_FileLengthFrames = 0x2366726D,  // '#frm' SInt64 (get): frames of the file's own rate
};

enum : OSStatus {
  kExtAudioFileError_InvalidProperty = -66561,
  kExtAudioFileError_InvalidPropertySize = -66562,
  kExtAudioFileError_NonPCMClientFormat = -66563,
  kExtAudioFileError_InvalidChannelMap = -66564,
  kExtAudioFileError_InvalidOperationOrder = -66565,
  kExtAudioFileError_InvalidDataFormat = -66566,
};

// The file-system statuses of failed writes.
enum : OSStatus {
  dskFulErr = -34,  // no space left on the device
  ioErr = -36,      // any other failure to write or close
};

constexpr AudioFormatID kAudioFormatMPEGLayer3 = 0x2E6D7033;  // '.mp3'

extern "C" {

OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef* outExtAudioFile);

// inStreamDesc: the file's format (AAC, a sample rate and 1 to 8 channels); inChannelLayout must be
// null. Without kAudioFileFlags_EraseFile an existing file gives kAudioFilePermissionsError.
OSStatus ExtAudioFileCreateWithURL(CFURLRef inURL, AudioFileTypeID inFileType,
                                   const AudioStreamBasicDescription* inStreamDesc,
                                   const AudioChannelLayout* inChannelLayout, UInt32 inFlags,
                                   ExtAudioFileRef* outExtAudioFile);

// Completes and closes the file (for a written file: the rest of the audio and the index).
OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile);

// *ioNumberFrames: frames wanted on entry, read on return (0 at the end). ioData holds one
// interleaved buffer; its mDataByteSize is set to the bytes read.
OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32* ioNumberFrames, AudioBufferList* ioData);

OSStatus ExtAudioFileWrite(ExtAudioFileRef inExtAudioFile, UInt32 inNumberFrames, const AudioBufferList* ioData);

OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32* ioPropertyDataSize, void* outPropertyData);

OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 inPropertyDataSize, const void* inPropertyData);
}
