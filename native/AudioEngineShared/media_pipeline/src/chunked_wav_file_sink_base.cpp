/*
 * Splits one recording into WAV chunk files of about a fixed length. Each chunk is written by a
 * WavFileSink to a temporary file named from steady-clock nanoseconds. push counts bytes and
 * tracks timestamps; when the byte limit is reached, finalizeCurrentChunk stops the writer and
 * renames the file to its start and end times in seconds plus a source suffix, and a new writer
 * starts. config must come before start, and start before push. A failed write still leaves a
 * usable chunk, because keepWhatReachedTheDisk trims the times to the audio actually on disk.
 */
#include "media_pipeline/chunked_wav_file_sink_base.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "media_pipeline/wav_header_generator.h"
#include "string_utils.h"

namespace norva_meetings {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) {
  std::ostringstream text;
  text << std::quoted(stringFromPath(path));
  return text.str();
}

// The suffix ends every chunk name; any source other than the two named ones gets "-unknown.wav".
const char* suffixFor(app_defs::RecordingSource source) {
  switch (source) {
    case app_defs::RecordingSource::Microphone:
      return "-mic.wav";
    case app_defs::RecordingSource::SystemAudio:
      return "-system.wav";
    default:
      return "-unknown.wav";
  }
}

[[noreturn]] void throwRenameError(const fs::path& from, const fs::path& to, int errorNumber) {
  throw fs::filesystem_error("rename", from, to, std::error_code(errorNumber, std::generic_category()));
}

// Moves from to to unless to exists; false when it does. A finished chunk is never replaced.
bool renameWithoutReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // Only errors meaning the flag is unsupported fall through to the fallbacks; any other failure,
  // such as a missing source file, is thrown.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throwRenameError(from, to, errno);
  // File systems without the no-replace flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // Nor hard links (FAT and the like): check, then move; the window is tiny and only ours.
  std::error_code ec;
  // An error while checking counts as taken, so the chunk stays under its temporary name rather
  // than risk replacing a finished one.
  if (fs::exists(to, ec) || ec) return false;
  fs::rename(from, to);
  return true;
}

// The audio bytes a chunk file holds under a valid header of this description (one that says
// exactly what follows it, in whole frames); nothing when the file has no such header.
std::optional<uint64_t> audioBytesOnDisk(const fs::path& path, MediaTypeDescription description) {
  const uint64_t headerSize = WavHeaderGenerator::getWavHeaderSize();
  std::error_code ec;
  const uint64_t fileSize = fs::file_size(path, ec);
  if (ec || fileSize < headerSize) return std::nullopt;
  const uint64_t audio = fileSize - headerSize;
  const uint64_t frameBytes =
      static_cast<uint64_t>(description.audioDesc.channels) * (description.audioDesc.bitsPerSample / 8);
  // A partial frame means the file was cut mid-write, so its length cannot match any header this
  // sink writes.
  if (frameBytes == 0 || audio % frameBytes != 0) return std::nullopt;
  std::vector<char> header(headerSize);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(header.data(), static_cast<std::streamsize>(headerSize))) return std::nullopt;
  // The expected header is rebuilt for exactly this audio length; a file whose header still says 0
  // bytes, or any other length, does not match.
  const std::shared_ptr<uint8_t> expected = WavHeaderGenerator::getRawHeader(description, audio);
  if (std::memcmp(header.data(), expected.get(), headerSize) != 0) return std::nullopt;
  return audio;
}

}  // namespace

ChunkedWavFileSinkBase::ChunkedWavFileSinkBase(const fs::path& outputDirectory, double chunkSeconds,
                                               const app_defs::RecordingSource& source)
    : outputDirectory(outputDirectory), chunkSeconds(chunkSeconds), recordingSource(source) {
  // NaN and infinity would make every chunk size meaningless, just like a length of 0.
  if (!(chunkSeconds > 0) || !std::isfinite(chunkSeconds)) {
    throw std::invalid_argument("Chunk size must be greater than 0 seconds.");
  }
  // Only a missing path is created; an existing directory, or anything else at that path, is left
  // as it is.
  const fs::file_status status = fs::status(outputDirectory);
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
    fs::create_directories(outputDirectory);
    LOG(INFO) << "Created output directory: " << quoted(outputDirectory);
  }
}

ChunkedWavFileSinkBase::~ChunkedWavFileSinkBase() {
  // Runs on whatever thread drops the last reference; a failed finalize must not end the process.
  try {
    stop();
  } catch (const std::exception& e) {
    LOG(ERROR) << "ChunkedWavFileSinkBase destructor, caught exception: " << e.what();
  } catch (...) {
    LOG(ERROR) << "ChunkedWavFileSinkBase destructor, caught unknown exception";
  }
}

void ChunkedWavFileSinkBase::config(const MediaTypeDescription& newDescription) {
  if (newDescription.mediaType != MediaType::wav) {
    throw std::runtime_error(
        std::string("ChunkedWavFileSinkBase::config: requires mediaType=wav (the sink writes WAV files); ") + "got '" +
        mediaTypeName(newDescription.mediaType) + "'. " +
        "Pass MediaType::wav \u2014 the samples inside stay PCM, configured via " +
        "audioDesc.{sampleRate,channels,bitsPerSample}.");
  }
  const AudioDescription& a = newDescription.audioDesc;
  if (a.sampleRate <= 0 || a.channels <= 0 || a.bitsPerSample / 8 <= 0) {
    // Chunk lengths and times are divided by the frame size; a zero there names no real stream.
    throw std::runtime_error("ChunkedWavFileSinkBase::config: sampleRate, channels and bitsPerSample must be positive");
  }
  description = newDescription;
  // Example: 5 s of 48000 Hz stereo 16-bit audio gives 5 × 48000 × 2 × 2 = 960000 bytes per chunk.
  const double bytes = chunkSeconds * a.sampleRate * a.channels * (a.bitsPerSample / 8);
  // A product at or above the largest uint64_t would overflow the cast, so it is clamped, and such
  // a chunk never fills.
  chunkBytes = bytes >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(bytes);
  configured = true;
  LOG(INFO) << "Configured ChunkedWavFileSinkBase with chunk size: " << chunkSeconds
            << " seconds, chunk size in bytes: " << chunkBytes;
}

void ChunkedWavFileSinkBase::start() {
  if (!configured) throw std::runtime_error("Sink must be configured before starting.");
  LOG(INFO) << "Starting ChunkedWavFileSinkBase.";
  createNewSink();
}

void ChunkedWavFileSinkBase::createNewSink() {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  tempFilePath = outputDirectory / ("temp_chunk_" + std::to_string(nanos) + ".wav");
  LOG(INFO) << "Creating new sink with temporary file: " << stringFromPath(tempFilePath);
  currentSink = createWavFileSink(tempFilePath);
  currentSink->config(description, false, std::wstring());
  currentSink->start();
}

// Timestamps are in units of 1/10000000 s, matching durationOf; for the microphone, start 12345678
// and end 62345678 give "1.2345678-6.2345678-mic.wav".
std::string ChunkedWavFileSinkBase::chunkFileName(uint64_t start, uint64_t end, app_defs::RecordingSource source) {
  std::ostringstream name;
  name << std::fixed << std::setprecision(7) << static_cast<double>(start) / 10000000.0 << "-"
       << static_cast<double>(end) / 10000000.0 << suffixFor(source);
  return name.str();
}

void ChunkedWavFileSinkBase::push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) {
  if (!currentSink) throw std::runtime_error("Sink is not started.");
  const uint64_t timestamp = getPacketTimestamp(packet);
  // A chunkStart of 0 marks a chunk with no start time yet; the first packet supplies it.
  if (chunkStart == 0) {
    chunkStart = timestamp;
    LOG(INFO) << "New chunk started with timestamp: " << chunkStart;
  }
  currentSink->push(streamId, packet);
  const uint64_t size = getPacketSize(packet);
  bytesInChunk += size;
  // The end is the last packet's timestamp plus that packet's own length, not the sum of all
  // packets, so gaps between timestamps show up in the name.
  chunkEnd = timestamp + durationOf(size);
  // The chunk closes on the packet that reaches or passes the limit, so it may exceed chunkBytes
  // by up to one packet.
  if (bytesInChunk < chunkBytes) return;
  LOG(INFO) << "Chunk size limit reached. Finalizing current chunk.";
  finalizeCurrentChunk();
  // The next chunk starts where this one ended, so consecutive names continue without a gap.
  chunkStart = chunkEnd;
  createNewSink();
}

uint64_t ChunkedWavFileSinkBase::durationOf(uint64_t bytes) const {
  const AudioDescription& a = description.audioDesc;
  const double bytesPerSecond = static_cast<double>(a.sampleRate) * a.channels * (a.bitsPerSample / 8);
  // Example: 960000 bytes at 192000 bytes per second is 5 s, which gives 50000000 units.
  return static_cast<uint64_t>(static_cast<double>(bytes) / bytesPerSecond * 10000000.0);
}

void ChunkedWavFileSinkBase::finalizeCurrentChunk() {
  if (currentSink) {
    try {
      currentSink->stop();
    } catch (...) {
      // A writer that could not finish its file stays failed; the chunk is what reached the disk.
      currentSink.reset();
      keepWhatReachedTheDisk();
      // The writer's error goes on to the caller only after the chunk has been renamed, kept or
      // removed.
      throw;
    }
    currentSink.reset();
  }
  // A chunk with no bytes or zero duration is deleted instead of renamed, so a stop right after a
  // chunk boundary leaves no empty file.
  if (chunkStart != chunkEnd && bytesInChunk != 0) {
    moveToFinalName();
  } else {
    LOG(WARNING) << "No data for last chunk, removing file: " << quoted(tempFilePath);
    fs::remove(tempFilePath);
  }
  // With chunkStart back at 0, the next push takes its own timestamp unless a caller sets
  // chunkStart afterwards, as push and notifyDiscontinuity do.
  bytesInChunk = 0;
  chunkStart = 0;
}

void ChunkedWavFileSinkBase::moveToFinalName() {
  const fs::path finalPath = outputDirectory / chunkFileName(chunkStart, chunkEnd, recordingSource);
  LOG(INFO) << "Renaming chunk file from " << stringFromPath(tempFilePath) << " to " << stringFromPath(finalPath);
  // On a name clash the chunk stays under its temporary name, and both files survive.
  if (!renameWithoutReplace(tempFilePath, finalPath)) {
    LOG(ERROR) << "Chunk file " << stringFromPath(finalPath) << " already exists; keeping this chunk as "
               << stringFromPath(tempFilePath);
  }
}

void ChunkedWavFileSinkBase::keepWhatReachedTheDisk() noexcept {
  try {
    // The counts include audio that was only buffered when the write failed: the file decides.
    const std::optional<uint64_t> audio = audioBytesOnDisk(tempFilePath, description);
    if (audio && *audio != 0) {
      // Only a smaller disk count moves the end. Example: 48000 of 96000 counted bytes at 192000
      // bytes per second ends the chunk 0.25 s (2500000 units) after its start.
      if (*audio < bytesInChunk) chunkEnd = chunkStart + durationOf(*audio);
      bytesInChunk = *audio;
    }
    if (audio && *audio != 0 && chunkStart != chunkEnd) {
      moveToFinalName();
    } else if (!audio && fs::file_size(tempFilePath) > WavHeaderGenerator::getWavHeaderSize()) {
      // Reached when the file has bytes beyond the header but no valid header; it is not deleted,
      // since it may still hold audio.
      LOG(ERROR) << "Chunk file " << stringFromPath(tempFilePath)
                 << " has no valid header after a failed write; keeping it under its temporary name";
    } else {
      LOG(WARNING) << "No audio reached the disk for this chunk, removing file: " << quoted(tempFilePath);
      fs::remove(tempFilePath);
    }
  } catch (const std::exception& e) {
    // Any filesystem error, including one from fs::file_size above, is only logged: the temporary
    // file stays as it is and the counters below still reset.
    LOG(ERROR) << "Could not finish chunk file " << stringFromPath(tempFilePath)
               << " after a failed write: " << e.what();
  }
  bytesInChunk = 0;
  chunkStart = 0;
}

void ChunkedWavFileSinkBase::stop() {
  // Without a running writer there is nothing to finalize, so a second stop, or a stop after a
  // failed finalize, does nothing.
  if (!currentSink) return;
  LOG(INFO) << "Stopping ChunkedWavFileSinkBase and finalizing the current chunk.";
  finalizeCurrentChunk();
}

void ChunkedWavFileSinkBase::notifyDiscontinuity(uint64_t anchor) {
  if (!currentSink) return;
  LOG(INFO) << "Discontinuity chunk-tear: finalizing current chunk (start=" << chunkStart << ", end=" << chunkEnd
            << ") and beginning new chunk anchored at " << anchor;
  finalizeCurrentChunk();
  createNewSink();
  // Set after createNewSink and nonzero, so the next push keeps the anchor instead of its own
  // timestamp; an anchor of 0 lets that push choose.
  chunkStart = anchor;
}

}  // namespace norva_meetings
