/*
 * Writes one chunk of captured audio as a 16-bit WAV file that appears under its final name only
 * when complete. saveToWav counts the frames, creates a hidden temporary file beside the target,
 * and writes the header sized from that count and the body from the pieces. It then closes and
 * renames the file, and any failure removes the temporary. framesOf and writeSamples count the
 * same frames, which keeps the header's sizes equal to the body.
 */
#include "WavChunkWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "OutputLines.h"
#include "hidden_name.h"

namespace norva_system_audio {

namespace {

namespace fs = std::filesystem;
using norva_tools::printLine;

void put16(uint8_t* at, uint16_t v) {
  // Little-endian whatever the host, as WAV requires: 0x1234 is stored as 34 12.
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      // A partial write continues where it stopped and EINTR retries; any other error returns
      // false with errno set.
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// A new file next to `path`, hidden and named after it, so that nobody takes it for a chunk; the
// name gives way where the whole would not fit where the chunk's name fits.
int createTemporary(const fs::path& path, std::string& name) {
  // Shared by all threads, so concurrent saves in this process get distinct names; the pid keeps
  // other processes apart.
  static std::atomic<uint64_t> counter{0};
  const fs::path folder = path.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tail = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    name = (folder / norva_meetings::hiddenNameBeside(folder, path.filename().string(), tail)).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL opens only a file it creates. A taken name tries the next number, any other error
    // returns at once, and after 100 tries the result is -1 with EEXIST.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The file's body: for each piece its silence, then channel 0 of its buffer when that has float
// samples; one block per buffer.
bool writeSamples(int fd, const PieceList& pieces) {
  std::vector<uint8_t> block;
  for (const ChunkPiece& piece : pieces) {
    for (uint64_t left = piece.silenceBefore; left > 0;) {
      // Silence goes out in blocks of at most 16000 frames (one second, 32000 bytes): 40000 frames
      // are written as 16000, 16000 and 8000.
      const size_t frames = static_cast<size_t>(std::min<uint64_t>(left, 16000));
      block.assign(frames * 2, 0);
      if (!writeAll(fd, block.data(), block.size())) return false;
      left -= frames;
    }
    const AVAudioPCMBuffer& buffer = *piece.buffer;
    float* const* channels = buffer.floatChannelData();
    if (!channels) {
      printLine("ERROR: floatChannelData is nil");
      continue;
    }
    const size_t frames = buffer.frameLength();
    const size_t stride = buffer.stride();
    block.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i)
      put16(block.data() + 2 * i, static_cast<uint16_t>(sampleToInt16(channels[0][i * stride])));
    if (!writeAll(fd, block.data(), block.size())) return false;
  }
  return true;
}

uint64_t framesOf(const PieceList& pieces) {
  uint64_t frames = 0;
  for (const ChunkPiece& piece : pieces)
    frames += piece.silenceBefore + (piece.buffer->floatChannelData() ? piece.buffer->frameLength() : 0);
  return frames;
}

}  // namespace

int16_t sampleToInt16(float x) {
  if (x >= 1.0f || std::isnan(x)) return 32767;
  // Example: 0.5 gives 16383, -0.5 gives -16383, and -2 is clamped to -1 and gives -32767, so
  // -32768 never appears.
  return static_cast<int16_t>((x > -1.0f ? x : -1.0f) * 32767.0f);
}

std::array<uint8_t, 44> wavHeader(uint64_t sampleBytes) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const auto data = static_cast<uint32_t>(std::min(sampleBytes, kMax));
  // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the samples, e.g.
  // 32000 sample bytes give 32036.
  const auto riff = static_cast<uint32_t>(std::min(sampleBytes + 36, kMax));
  std::array<uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put32(h.data() + 4, riff);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);  // PCM
  put16(h.data() + 22, 1);  // channels
  put32(h.data() + 24, 16000);
  put32(h.data() + 28, 32000);
  put16(h.data() + 32, 2);
  put16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data);
  return h;
}

void saveToWav(const PieceList& pieces, const std::string& path) {
  if (pieces.empty()) return;
  const uint64_t frames = framesOf(pieces);
  if (frames == 0) {
    // No audio to hold: no file, and no name for a time nothing was heard.
    for (const ChunkPiece& piece : pieces)
      if (!piece.buffer->floatChannelData()) printLine("ERROR: floatChannelData is nil");
    return;
  }
  const fs::path file(path);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    printLine("Could not create directory: " + ec.message());
    return;
  }
  std::string temporary;
  const int fd = createTemporary(file, temporary);
  if (fd < 0) {
    printLine(std::string("Could not write header: ") + std::strerror(errno));
    return;
  }
  const std::array<uint8_t, 44> header = wavHeader(2 * frames);
  std::string failure;
  if (!writeAll(fd, header.data(), header.size()))
    failure = std::string("Could not write header: ") + std::strerror(errno);
  else if (!writeSamples(fd, pieces))
    failure = std::string("Could not write samples: ") + std::strerror(errno);
  // A failed close counts only when nothing failed before it, so the first error is the one
  // printed.
  if (::close(fd) != 0 && failure.empty()) failure = std::string("Could not write samples: ") + std::strerror(errno);
  // Renamed only after a full write and close, so a file under the chunk name is complete; rename
  // replaces any file already of that name.
  if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
    failure = std::string("Could not rename chunk: ") + std::strerror(errno);
  if (!failure.empty()) {
    ::unlink(temporary.c_str());
    printLine(failure);
    return;
  }
  printLine("System audio chunk saved to " + path);
}

}  // namespace norva_system_audio
