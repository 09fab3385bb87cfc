// Sample buffers: what an output may read of the frames and audio a stream lends it.
#include <algorithm>
#include <cstring>

#include "internal.h"

// The sample holds one reference to its pixel buffer, so the buffer is given back only when the
// last holder of the sample lets it go.
opaqueCMSampleBuffer::~opaqueCMSampleBuffer() {
  if (image) CVPixelBufferRelease(image);
}

Boolean CMSampleBufferIsValid(CMSampleBufferRef sample) { return sample && sample->valid; }

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sample) { return sample ? sample->image : nullptr; }

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sample) {
  return sample ? sample->presentationTime : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sample) { return sample ? sample->duration : kCMTimeInvalid; }

CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sample) { return sample ? sample->numSamples : 0; }

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sample) {
  return sample ? sample->format.get() : nullptr;
}

const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef description) {
  return description ? &description->audio : nullptr;
}

OSStatus CMSampleBufferCopyPCMDataIntoAudioBufferList(CMSampleBufferRef sample, int32_t frameOffset, int32_t numFrames,
                                                      AudioBufferList* bufferList) {
  if (!sample || !bufferList) return kCMSampleBufferError_RequiredParameterMissing;
  if (!sample->format || !sample->hasData) return kCMSampleBufferError_BufferNotReady;
  // The sum is taken in 64 bits so that a large offset plus a large count cannot wrap around. For
  // example, with 480 frames, an offset of 400 and a count of 100, the end is 500, which is past
  // 480, so the call fails with nothing copied.
  if (frameOffset < 0 || numFrames < 0 || frameOffset + static_cast<int64_t>(numFrames) > sample->numSamples)
    return kCMSampleBufferError_SampleIndexOutOfRange;
  const AudioStreamBasicDescription& format = sample->format->audio;
  const bool interleaved = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  // Interleaved audio uses one buffer; non-interleaved audio uses one buffer per channel. The
  // caller's list must have exactly that many buffers, no more and no fewer.
  const UInt32 buffers = interleaved ? 1 : format.mChannelsPerFrame;
  if (bufferList->mNumberBuffers != buffers) return kCMSampleBufferError_ArrayTooSmall;
  // Bytes of one frame in one buffer; the data holds numSamples frames per buffer, buffer after buffer.
  const size_t frameBytes = format.mBytesPerFrame;
  const size_t bytes = frameBytes * static_cast<size_t>(numFrames);
  for (UInt32 i = 0; i < buffers; ++i) {
    AudioBuffer& buffer = bufferList->mBuffers[i];
    // Every buffer is checked before any is written, so a list that is too small gets no partial
    // copy. When zero frames are asked for, null buffers are accepted.
    if (bytes > 0 && (!buffer.mData || buffer.mDataByteSize < bytes)) return kCMSampleBufferError_ArrayTooSmall;
  }
  for (UInt32 i = 0; i < buffers; ++i) {
    // Channel i starts at i times numSamples frames. For example, with 480 frames, 4-byte float
    // frames, channel 1 and offset 100, the copy starts at byte (480 + 100) × 4 = 2320.
    const size_t from = (static_cast<size_t>(i) * sample->numSamples + frameOffset) * frameBytes;
    if (bytes > 0) std::memcpy(bufferList->mBuffers[i].mData, sample->data.data() + from, bytes);
    // The byte size is set to the amount copied, including 0, so a reader of the list sees how
    // much is valid.
    bufferList->mBuffers[i].mDataByteSize = static_cast<UInt32>(bytes);
  }
  return noErr;
}

const CMAttachmentArray* CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sample, Boolean) {
  return sample ? sample->attachments.get() : nullptr;
}
