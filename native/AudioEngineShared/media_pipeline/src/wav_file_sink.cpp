/*
 * Writes one WAV file. start truncates the file and writes a header for 0 bytes, push appends
 * packet data under a mutex, and stop flushes, rewrites the header with the real data size and
 * closes the file. The first write error is kept in failure, and every later push and stop throws
 * it again. The first stop after such an error cuts the file to the whole frames on disk and gives
 * it a matching header.
 */
#include "media_pipeline/wav_file_sink.h"

#include <easylogging++.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "media_pipeline/checks.h"
#include "media_pipeline/file_write_errors.h"
#include "media_pipeline/wav_header_generator.h"

namespace norva_meetings {

namespace {

std::string errnoText(int errorNumber) { return std::error_code(errorNumber, std::generic_category()).message(); }

// Streams do not promise to set errno, so a failed write that leaves errno at 0 is reported as
// EIO.
int lastErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

WavFileSink::WavFileSink(const std::string& filePath) : filePath(filePath) {}

WavFileSink::~WavFileSink() {
  try {
    stop();
  } catch (const std::exception& e) {
    LOG(ERROR) << "WavFileSink destructor, caught exception: " << e.what();
  } catch (...) {
    LOG(ERROR) << "WavFileSink destructor, caught exception: unknown";
  }
}

void WavFileSink::config(const MediaTypeDescription& newDescription, bool, const std::wstring&) {
  description = newDescription;
  configured = true;
}

void WavFileSink::setProgressCallback(ProgressReporter::Callback callback, uint64_t totalBytes) {
  // The step is avgBytesPerSec, which means about one report per second of audio pushed.
  const auto everyBytes = static_cast<uint64_t>(static_cast<int64_t>(description.audioDesc.avgBytesPerSec));
  progressReporter.configure(std::move(callback), totalBytes, everyBytes);
}

void WavFileSink::start() {
  if (!configured) throw std::runtime_error("WavFileSink configuration not set. Call config() before start().");
  // Every piece of failure state is reset, so the same sink can write its file again from scratch.
  dataBytes = 0;
  writeErrno = 0;
  failure = nullptr;
  repaired = false;
  if (stream.is_open()) stream.close();
  stream.clear();
  stream.open(filePath, std::ios::binary | std::ios::out | std::ios::trunc);
  NORVA_CONDITION_CHECK(stream.is_open(), "Failed to open WAV file for writing");
  std::shared_ptr<uint8_t> header = WavHeaderGenerator::getRawHeader(description, 0);
  NORVA_CONDITION_CHECK(header != nullptr, "Failed to generate WAV header");
  stream.write(reinterpret_cast<const char*>(header.get()), WavHeaderGenerator::getWavHeaderSize());
  NORVA_CONDITION_CHECK(stream.good(), "Failed to write WAV header");
}

void WavFileSink::failWrite(const std::string& context, int errorNumber, const char* file, int line) {
  const std::string text = errnoText(errorNumber);
  LOG(ERROR) << context << ": File write failed for " << filePath << ", errno: " << errorNumber << " (" << text << ")"
             << " in file " << file << " at line " << line;
  // A full disk gets its own exception type; every other errno becomes a FileWriteIOError that
  // carries its text.
  std::exception_ptr error = errorNumber == ENOSPC
                                 ? std::make_exception_ptr(FileWriteDiskFullError(filePath, context))
                                 : std::make_exception_ptr(FileWriteIOError(filePath, errorNumber, text, context));
  // Only the first failure is stored, so stop rethrows the original cause even after later errors.
  if (!failure) failure = error;
  std::rethrow_exception(error);
}

void WavFileSink::push(int, const std::shared_ptr<MediaPacketSample>& packet) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!configured) throw std::runtime_error("WavFileSink configuration not set. Call config() before push().");
  if (!stream.is_open()) {
    LOG(WARNING) << "WavFileSink::push: Output file is either not opened or already closed, ignoring data push";
    return;
  }
  // Empty or null packets are skipped before the error check, so they never throw.
  if (!packet || packet->size == 0 || packet->data == nullptr) return;
  // A failed stream stays failed: later pushes rethrow with the first errno instead of writing.
  if (writeErrno != 0) failWrite("Failed to write audio data", writeErrno, __FILE__, __LINE__);
  // errno is cleared so that a value left by an earlier call is not blamed on this write.
  errno = 0;
  stream.write(reinterpret_cast<const char*>(packet->data), static_cast<std::streamsize>(packet->size));
  if (stream.fail()) {
    writeErrno = lastErrnoOr(EIO);
    failWrite("Failed to write audio data", writeErrno, __FILE__, __LINE__);
  }
  // dataBytes counts only what the stream accepted; bytes still in its buffer can fail later, at
  // flush.
  dataBytes += packet->size;
  progressReporter.advance(packet->size);
}

void WavFileSink::updateHeaderWithDataSize() {
  NORVA_CONDITION_CHECK(stream.is_open(), "File not open; cannot update header.");
  // The header is overwritten in place at offset 0, which is why this runs before the stream is
  // closed.
  stream.seekp(0, std::ios::beg);
  NORVA_CONDITION_CHECK(stream.good(), "Failed to seek to start for WAV header update");
  std::shared_ptr<uint8_t> header = WavHeaderGenerator::getRawHeader(description, dataBytes);
  NORVA_CONDITION_CHECK(header != nullptr, "Failed to generate updated WAV header");
  errno = 0;
  stream.write(reinterpret_cast<const char*>(header.get()), WavHeaderGenerator::getWavHeaderSize());
  if (stream.fail()) {
    writeErrno = lastErrnoOr(EIO);
    failWrite("Failed to write updated WAV header", writeErrno, __FILE__, __LINE__);
  }
}

void WavFileSink::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!failure) {
    if (!stream.is_open()) return;
    try {
      // finishFile's disk-full and I/O errors come from failWrite, which has already recorded them
      // in failure, so they are swallowed; other exceptions, such as a failed condition check, go
      // straight to the caller.
      finishFile();
    } catch (const FileWriteDiskFullError&) {
    } catch (const FileWriteIOError&) {
      // Kept in failure, thrown below once the file is made readable.
    }
  }
  if (!failure) return;
  // The file holds less than was pushed: every stop says so, not only the first, and the file is
  // cut to the audio that really reached the disk.
  if (!repaired) {
    repairAfterWriteError();
    repaired = true;
  }
  std::rethrow_exception(failure);
}

void WavFileSink::finishFile() {
  // Buffered audio reaches the disk here at the latest; a failure now loses data and is reported.
  errno = 0;
  stream.flush();
  if (stream.fail()) {
    writeErrno = lastErrnoOr(EIO);
    failWrite("Failed to flush audio data", writeErrno, __FILE__, __LINE__);
  }
  // With no data, the header written by start already says 0 bytes.
  if (dataBytes != 0) updateHeaderWithDataSize();
  errno = 0;
  stream.close();
  if (stream.fail()) {
    writeErrno = lastErrnoOr(EIO);
    // clear resets the stream's error state before failWrite throws.
    stream.clear();
    failWrite("Failed to close WAV file", writeErrno, __FILE__, __LINE__);
  }
}

void WavFileSink::repairAfterWriteError() {
  if (stream.is_open()) stream.close();  // drops whatever the stream could not write
  stream.clear();
  try {
    const uint64_t headerSize = WavHeaderGenerator::getWavHeaderSize();
    const uint64_t fileSize = std::filesystem::file_size(filePath);
    // Example: with header size H, a file of H + 1003 bytes, 1200 bytes pushed and 4-byte frames,
    // all 1003 bytes are kept because that is under 1200, then trimmed to 1000 whole-frame bytes.
    uint64_t realBytes = fileSize > headerSize ? fileSize - headerSize : 0;
    if (realBytes > dataBytes) realBytes = dataBytes;  // the tail of the failed write
    const uint64_t frameBytes =
        static_cast<uint64_t>(description.audioDesc.channels) * (description.audioDesc.bitsPerSample / 8);
    if (frameBytes != 0) realBytes -= realBytes % frameBytes;
    // Checked after the arithmetic, which yields 0 in this case; a file shorter than a header is
    // left untouched.
    if (fileSize < headerSize) {
      LOG(ERROR) << "WavFileSink: " << filePath << " holds no complete header after a write error";
      return;
    }
    std::filesystem::resize_file(filePath, headerSize + realBytes);
    std::shared_ptr<uint8_t> header = WavHeaderGenerator::getRawHeader(description, realBytes);
    // Opening with in and out does not truncate, so only the first headerSize bytes are replaced.
    std::fstream file(filePath, std::ios::binary | std::ios::in | std::ios::out);
    file.write(reinterpret_cast<const char*>(header.get()), static_cast<std::streamsize>(headerSize));
    file.close();
    if (file.fail()) {
      LOG(ERROR) << "WavFileSink: could not rewrite the header of " << filePath << " after a write error";
      return;
    }
    LOG(WARNING) << "WavFileSink: kept " << realBytes << " bytes of audio in " << filePath << " after a write error";
  } catch (const std::exception& e) {
    LOG(ERROR) << "WavFileSink: could not repair " << filePath << " after a write error: " << e.what();
  }
}

}  // namespace norva_meetings
