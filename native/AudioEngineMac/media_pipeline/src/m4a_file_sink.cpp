/*
 * Encodes signed, packed PCM pushed to it into an AAC M4A file through ExtAudioFile, with the
 * client format set to the incoming PCM. start builds both formats from the media type set
 * earlier, creates the file (erasing any existing one) and sets the client format. push writes
 * each packet's whole frames and advances progress. stop disposes the file, which finalizes it,
 * then rethrows the first recorded failure. Failures are kept in `failure`, so a later stop or the
 * destructor reports the first one and not a later status. setProgressCallback reads clientFormat,
 * so its interval is only meaningful once start has filled it in.
 */
#include "media_pipeline/m4a_file_sink.h"

#include <easylogging++.h>

#include <ExtAudioFile/AudioFormat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "file_url.h"
#include "media_pipeline/checks.h"
#include "media_pipeline/file_write_errors.h"

namespace norva_meetings {

namespace {

// The entries of an array property of the format service; empty when it cannot say.
template <typename Entry, typename Specifier>
std::vector<Entry> encoderProperty(AudioFormatPropertyID id, const Specifier& specifier) {
  UInt32 size = 0;
  // Queries in two steps: first the byte size, then the data. Any failure yields an empty list,
  // which callers read as "no answer".
  if (AudioFormatGetPropertyInfo(id, sizeof specifier, &specifier, &size) != noErr) return {};
  std::vector<Entry> entries(size / sizeof(Entry));
  size = static_cast<UInt32>(entries.size() * sizeof(Entry));
  if (AudioFormatGetProperty(id, sizeof specifier, &specifier, &size, entries.data()) != noErr) return {};
  // The service may return fewer bytes than first reported, so the vector is shrunk to the entries
  // actually written.
  entries.resize(size / sizeof(Entry));
  return entries;
}

// "a, b or c"
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    // Items ["a", "b", "c"] give "a, b or c". A single item stands alone, and an empty list gives
    // "".
    if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
    text += items[i];
  }
  return text;
}

// Truncates fractional rates for display.
std::string number(Float64 value) { return std::to_string(static_cast<int64_t>(value)); }

// Which of the file's rate and channel count AAC does not take, and what it takes instead; empty
// when the encoder names neither.
std::string aacRefusal(const AudioStreamBasicDescription& file) {
  const AudioFormatID aac = kAudioFormatMPEG4AAC;
  const auto rates = encoderProperty<AudioValueRange>(kAudioFormatProperty_AvailableEncodeSampleRates, aac);
  // An empty list counts as accepting the rate, so a failed query never produces a refusal.
  bool rateTaken = rates.empty();
  std::vector<std::string> rateNames;
  for (const auto& r : rates) {
    rateTaken = rateTaken || (file.mSampleRate >= r.mMinimum && file.mSampleRate <= r.mMaximum);
    // A range with equal ends prints as one number; otherwise it prints as, for example,
    // "8000-48000".
    rateNames.push_back(r.mMinimum == r.mMaximum ? number(r.mMinimum) : number(r.mMinimum) + "-" + number(r.mMaximum));
  }
  if (!rateTaken) {
    return "AAC cannot be encoded at " + number(file.mSampleRate) + " Hz; it takes " + listed(rateNames) + " Hz";
  }
  // The channel counts are asked for with the file's whole description as the specifier, not just
  // the format ID.
  const auto counts = encoderProperty<UInt32>(kAudioFormatProperty_AvailableEncodeNumberChannels, file);
  bool channelsTaken = counts.empty();
  std::vector<std::string> countNames;
  for (const UInt32 c : counts) {
    channelsTaken = channelsTaken || c == file.mChannelsPerFrame;
    countNames.push_back(std::to_string(c));
  }
  if (channelsTaken) return {};
  // Reaching here means counts is not empty, since an empty list would have set channelsTaken. For
  // example, counts 1 to 6 print as "1 to 6", while [1, 2] prints as "1 or 2".
  const bool consecutive = counts.back() - counts.front() + 1 == counts.size();
  return "AAC cannot be encoded with " + std::to_string(file.mChannelsPerFrame) + " channels; it takes " +
         (consecutive && counts.size() > 2 ? countNames.front() + " to " + countNames.back() : listed(countNames));
}

}  // namespace

M4AFileSink::M4AFileSink(const std::string& path) : filePath(path) {}

M4AFileSink::~M4AFileSink() {
  try {
    // stop may rethrow a stored failure; it is logged here because a destructor must not throw.
    stop();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in M4AFileSink destructor: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Exception in M4AFileSink destructor";
  }
}

void M4AFileSink::setInputMediaType(const MediaTypeDescription& description) { inputDescription = description; }

void M4AFileSink::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  finishCallback.set(std::move(callback));
}

void M4AFileSink::setProgressCallback(ProgressReporter::Callback callback, uint64_t totalBytes) {
  // Progress is reported about once per second of client audio: 48000 Hz stereo 16-bit gives 4 ×
  // 48000 = 192000 bytes.
  const auto everyBytes =
      static_cast<uint64_t>(clientFormat.mBytesPerFrame) * static_cast<uint64_t>(clientFormat.mSampleRate);
  progressReporter.configure(std::move(callback), totalBytes, everyBytes);
}

void M4AFileSink::failWrite(OSStatus status, const char* what, const char* file, int line) {
  std::exception_ptr error;
  // A full disk and I/O errors become typed write errors carrying ENOSPC or EIO. Any other status
  // goes through checks::failStatus, and the exception it throws is captured.
  if (status == dskFulErr || status == ioErr) {
    const int errorNumber = status == dskFulErr ? ENOSPC : EIO;
    LOG(ERROR) << what << ": File write failed for " << filePath << ", errno: " << errorNumber << " ("
               << std::strerror(errorNumber) << ")"
               << " in file " << file << " at line " << line;
    error = status == dskFulErr
                ? std::make_exception_ptr(FileWriteDiskFullError(filePath, what))
                : std::make_exception_ptr(FileWriteIOError(filePath, errorNumber, std::strerror(errorNumber), what));
  } else {
    try {
      checks::failStatus(what, status, file, line);
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Only the first failure is kept, so stop reports the root cause rather than a later one.
  if (!failure) failure = error;
  std::rethrow_exception(error);
}

void M4AFileSink::start() {
  const AudioDescription& a = inputDescription.audioDesc;
  clientFormat = AudioStreamBasicDescription{};
  clientFormat.mSampleRate = a.sampleRate;
  clientFormat.mFormatID = kAudioFormatLinearPCM;
  clientFormat.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  // Bytes per frame are the bytes per sample times the channels: 4 for 16-bit stereo.
  clientFormat.mBytesPerFrame = (static_cast<UInt32>(a.bitsPerSample) >> 3) * static_cast<UInt32>(a.channels);
  clientFormat.mBytesPerPacket = clientFormat.mBytesPerFrame;
  clientFormat.mFramesPerPacket = 1;
  clientFormat.mChannelsPerFrame = static_cast<UInt32>(a.channels);
  clientFormat.mBitsPerChannel = static_cast<UInt32>(a.bitsPerSample);

  fileFormat = AudioStreamBasicDescription{};
  fileFormat.mSampleRate = a.sampleRate;
  fileFormat.mFormatID = kAudioFormatMPEG4AAC;
  // AAC packets hold 1024 frames. The other size fields are left at zero.
  fileFormat.mFramesPerPacket = 1024;
  fileFormat.mChannelsPerFrame = static_cast<UInt32>(a.channels);

  // A file left from an earlier start is disposed before a new one is created.
  if (extAudioFile != nullptr) {
    ExtAudioFileDispose(extAudioFile);
    extAudioFile = nullptr;
    isOpen = false;
  }
  // Cleared, so a restart does not report the previous run's failure or frame count.
  failure = nullptr;
  framesWritten = 0;
  const FileUrl url(filePath);
  // A path that cannot become a URL is reported as a bad file path without trying to create the
  // file.
  OSStatus status = url.get() == nullptr ? static_cast<OSStatus>(kAudio_BadFilePathError)
                                         : ExtAudioFileCreateWithURL(url.get(), kAudioFileM4AType, &fileFormat, nullptr,
                                                                     kAudioFileFlags_EraseFile, &extAudioFile);
  if (status != noErr) {
    extAudioFile = nullptr;
    // A file that cannot be created on a full disk is the disk's failure, as for any write.
    if (status == dskFulErr) failWrite(status, "Failed to create M4A output file", __FILE__, __LINE__);
    // The status alone ('fmt?') does not say which of the two the encoder refused.
    const std::string refusal = status == kAudioFileUnsupportedDataFormatError ? aacRefusal(fileFormat) : "";
    if (!refusal.empty()) {
      LOG(ERROR) << "Failed to create M4A output file: " << refusal;
      throw std::runtime_error("Failed to create M4A output file: " + refusal);
    }
    NORVA_STATUS_CHECK(status, "Failed to create M4A output file");
  }
  status =
      ExtAudioFileSetProperty(extAudioFile, kExtAudioFileProperty_ClientDataFormat, sizeof clientFormat, &clientFormat);
  if (status != noErr) {
    // The file is disposed when the client format cannot be set, so no half-configured file
    // remains open.
    ExtAudioFileDispose(extAudioFile);
    extAudioFile = nullptr;
    NORVA_STATUS_CHECK(status, "Failed to set client format on M4A sink");
  }
  isOpen = true;
  LOG(INFO) << "M4AFileSink started: " << filePath << " AAC@" << fileFormat.mSampleRate << "Hz"
            << " " << fileFormat.mChannelsPerFrame << "ch";
}

void M4AFileSink::push(int, const std::shared_ptr<MediaPacketSample>& packet) {
  if (!packet || packet->size == 0) return;
  if (!isOpen) throw std::runtime_error("M4AFileSink: push before start or after stop");
  const UInt32 frameBytes = clientFormat.mBytesPerFrame;
  // Counts whole frames in the packet; a zero frame size yields zero frames.
  const UInt32 frames = frameBytes == 0 ? 0 : static_cast<UInt32>(packet->size / frameBytes);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = clientFormat.mChannelsPerFrame;
  list.mBuffers[0].mDataByteSize = static_cast<UInt32>(packet->size);
  list.mBuffers[0].mData = packet->data;
  const OSStatus status = ExtAudioFileWrite(extAudioFile, frames, &list);
  if (status != noErr) failWrite(status, "Failed to write to M4A file", __FILE__, __LINE__);
  // stop uses this count to tell an empty file apart from a real one.
  framesWritten += frames;
  progressReporter.advance(packet->size);
}

void M4AFileSink::stop() {
  // Only an open file is finalized, so repeated calls skip this block and only rethrow the stored
  // failure.
  if (isOpen && extAudioFile != nullptr) {
    const OSStatus status = ExtAudioFileDispose(extAudioFile);
    extAudioFile = nullptr;
    isOpen = false;
    if (!failure && framesWritten == 0) {
      // The service completes no file without audio; saying so beats its status.
      LOG(ERROR) << "M4AFileSink: no audio reached " << filePath;
      failure = std::make_exception_ptr(std::runtime_error("No audio to write into the M4A file " + filePath));
    }
    // The dispose status is reported only when nothing earlier failed.
    if (!failure && status != noErr) failWrite(status, "Failed to finalize M4A file", __FILE__, __LINE__);
    if (!failure) LOG(INFO) << "M4AFileSink finalized: " << filePath;
  }
  // Every stop, including the destructor's, rethrows the stored failure.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace norva_meetings
