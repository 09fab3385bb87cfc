// Converter between two interleaved linear-PCM formats: sample rate, channel count and sample
// encoding (16-bit, packed 24-bit and 32-bit signed integer, 32-bit float, native byte order, packed).
//
// Pull protocol of AudioConverterFillComplexBuffer: the converter asks the input procedure for
// packets until the output list is full or the procedure hands over 0 packets. A procedure that
// returns a non-zero status ends the call with that status (output produced so far is kept).
// Unlike a stream end, handing over 0 packets keeps the filter state, so the next call continues
// the same signal without a seam. A call in which the procedure hands over no packet at all is
// the end of the stream: the filter's remaining samples are flushed into the output and the
// converter starts afresh afterwards.
//
// Channels: equal counts pass through; mono output is the average of all input channels; mono
// input is copied to every output channel; other combinations are rejected.
//
// A converter may be used from any thread, but by one thread at a time.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>

struct OpaqueAudioConverter;
using AudioConverterRef = OpaqueAudioConverter*;

enum : OSStatus {
  kAudioConverterErr_FormatNotSupported = 0x666d743f,          // 'fmt?'
  kAudioConverterErr_OperationNotSupported = 0x6f703f3f,       // 'op??'
  kAudioConverterErr_InvalidInputSize = 0x696e737a,            // 'insz'
  kAudioConverterErr_InvalidOutputSize = 0x6f74737a,           // 'otsz'
  kAudioConverterErr_InputSampleRateOutOfRange = 0x21697372,   // '!isr'
  kAudioConverterErr_OutputSampleRateOutOfRange = 0x216f7372,  // '!osr'
};

// Asked for *ioNumberDataPackets packets; sets it to the number handed over and points ioData's
// single buffer at them. The data must stay valid until the next call of the procedure or the
// end of AudioConverterFillComplexBuffer.
using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverterRef inAudioConverter, UInt32* ioNumberDataPackets,
                                                        AudioBufferList* ioData,
                                                        AudioStreamPacketDescription** outDataPacketDescription,
                                                        void* inUserData);

extern "C" {

OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat,
                           AudioConverterRef* outAudioConverter);

OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter);

// Drops the filter state and any buffered output.
OSStatus AudioConverterReset(AudioConverterRef inAudioConverter);

// *ioOutputDataPacketSize: capacity of outOutputData in packets on entry, packets written on return.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef inAudioConverter,
                                         AudioConverterComplexInputDataProc inInputDataProc,
                                         void* inInputDataProcUserData, UInt32* ioOutputDataPacketSize,
                                         AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription);
}
