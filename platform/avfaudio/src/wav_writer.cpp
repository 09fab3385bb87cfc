/*
 * Writes a WAV file as a 44-byte RIFF header followed by raw frames appended with write(). After
 * each successful append, the header's sizes are rewritten in place at offset 0. create opens the
 * path, refuses anything that is not a regular file and writes an empty header. close rewrites the
 * header one last time and closes the descriptor. The destructor closes too, but drops any error.
 */
#include "wav_writer.h"

#include <AudioFile/AudioFile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "file_errors.h"

namespace avfaudio_detail {

namespace {

// RIFF header of 12 bytes, fmt chunk of 8 + 16 bytes and data chunk header of 8 bytes.
constexpr uint64_t kHeaderBytes = 44;

// Little-endian, as RIFF requires.
void put16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

// Data past 4 GiB stores 0xFFFFFFFF instead of wrapping.
void put32(uint8_t* at, uint64_t v) {
  const auto clamped = static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(clamped >> (8 * i));
}

std::array<uint8_t, kHeaderBytes> header(const AudioStreamBasicDescription& d, uint64_t dataBytes) {
  std::array<uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its first 8 bytes, so 1000 data bytes give 1036.
  put32(h.data() + 4, dataBytes + kHeaderBytes - 8);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  // Format tag 3 marks float samples and 1 marks integer PCM.
  put16(h.data() + 20, (d.mFormatFlags & kAudioFormatFlagIsFloat) ? 3 : 1);
  put16(h.data() + 22, d.mChannelsPerFrame);
  put32(h.data() + 24, static_cast<uint32_t>(d.mSampleRate));
  // Byte rate is the sample rate times the frame size, for example 44100 * 4 = 176400. Block align
  // is the frame size.
  put32(h.data() + 28, static_cast<uint64_t>(d.mSampleRate) * d.mBytesPerFrame);
  put16(h.data() + 32, d.mBytesPerFrame);
  put16(h.data() + 34, d.mBitsPerChannel);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, dataBytes);
  return h;
}

// Header updates rewrite bytes in place; audio is appended with write() at the file's end.
bool pwriteAll(int fd, const uint8_t* data, size_t size, off_t offset) {
  // pwrite may write fewer bytes than asked, so the loop goes on from where it stopped. EINTR is
  // retried.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool writeAll(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    // At most 1 GiB per call, with short writes resumed.
    const ssize_t n = ::write(fd, data, static_cast<size_t>(std::min<uint64_t>(size, 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, const AudioStreamBasicDescription& description,
                                             NSErrorPtr* error) {
  // O_NONBLOCK: a FIFO must not hold the caller until a reader comes; it is refused below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  // The errno is kept before later calls can change it.
  if (fd < 0) {
    const int e = errno;
    OSStatus status = kAudioFileUnspecifiedError;
    if (e == ENOENT || e == ENOTDIR) status = kAudioFileFileNotFoundError;
    if (e == EACCES || e == EPERM) status = kAudio_FilePermissionError;
    *error = statusError(status, std::string("The file could not be created: ") + std::strerror(e));
    return nullptr;
  }
  struct stat st {};
  // A FIFO, device or directory is refused once it has been opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = statusError(kAudioFileUnsupportedFileTypeError, "The file could not be created: not a regular file");
    return nullptr;
  }
  // The writer owns fd from here, so resetting it closes the descriptor through the destructor
  // before the partial file is removed.
  std::unique_ptr<WavWriter> writer(new WavWriter(fd, description));
  const auto h = header(description, 0);
  if (!writeAll(fd, h.data(), h.size())) {
    *error = writeError("The WAV header could not be written", errno);
    writer.reset();
    ::unlink(path.c_str());
    return nullptr;
  }
  return writer;
}

// Errors from this close are dropped.
WavWriter::~WavWriter() { close(nullptr); }

bool WavWriter::writeHeader(NSErrorPtr* error) {
  const auto h = header(description_, dataBytes_);
  if (pwriteAll(fd_, h.data(), h.size(), 0)) return true;
  return fail(error, writeError("The WAV header could not be written", errno));
}

bool WavWriter::write(const uint8_t* frames, uint64_t bytes, NSErrorPtr* error) {
  // A closed writer has fd_ of -1.
  if (fd_ < 0) return fail(error, statusError(kAudioFileNotOpenError, "The file is closed"));
  if (bytes == 0) return true;
  if (!writeAll(fd_, frames, bytes)) {
    const int e = errno;
    // Whatever part of the frames reached the disk goes again; should that fail too, the header
    // still covers only the frames written before.
    const auto end = static_cast<off_t>(kHeaderBytes + dataBytes_);
    // The result is ignored. lseek then moves the write position back to the cut, so the next
    // append continues there.
    [[maybe_unused]] const int cut = ::ftruncate(fd_, end);
    ::lseek(fd_, end, SEEK_SET);
    return fail(error, writeError("The audio could not be written", e));
  }
  // The header is rewritten after every append. If that rewrite fails, write returns false even
  // though the frames are already counted.
  dataBytes_ += bytes;
  return writeHeader(error);
}

bool WavWriter::close(NSErrorPtr* error) {
  if (fd_ < 0) return true;
  bool ok = writeHeader(error);
  // A close error is reported only when the header rewrite succeeded. fd_ becomes -1 either way,
  // so a second close returns true.
  if (::close(fd_) != 0 && ok) ok = fail(error, writeError("The file could not be closed", errno));
  fd_ = -1;
  return ok;
}

}  // namespace avfaudio_detail
