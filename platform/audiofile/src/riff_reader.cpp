/*
 * Parses the RIFF/WAVE header of an open file descriptor or an in-memory block into a WavLayout:
 * the format fields, where the sample data starts, and how many bytes of whole frames are actually
 * present. Both sources are wrapped as an Input, so parse walks the chunks using only positioned
 * reads bounded by the reported size. parse stops as soon as it has one fmt chunk and one data
 * chunk, and uses parseFormat to decode the fmt body. isCutShort is meant for a layout that parse
 * has filled, and wavErrorText maps each WavError to a message.
 */
#include "AudioFile/RiffReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace riff {

namespace {

// Reads up to n bytes at offset; returns the count read (short only at the end) or -1.
class Input {
 public:
  virtual ~Input() = default;
  virtual int64_t readAt(uint64_t offset, uint8_t* buffer, size_t n) const = 0;
  virtual uint64_t size() const = 0;
};

class FdInput : public Input {
 public:
  FdInput(int fd, uint64_t size) : fd_(fd), size_(size) {}
  // Repeats pread until n bytes are in, pread reports end of file (0), or a real error occurs; an
  // EINTR interruption is retried rather than failing, so a short count means the file ended.
  int64_t readAt(uint64_t offset, uint8_t* buffer, size_t n) const override {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, buffer + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(got);
  }
  uint64_t size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

class MemoryInput : public Input {
 public:
  MemoryInput(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  int64_t readAt(uint64_t offset, uint8_t* buffer, size_t n) const override {
    // An offset at or past the end yields 0. Otherwise the copy is clamped to the bytes left: with
    // size 100, offset 90 and n 40, only 10 bytes are copied.
    if (offset >= size_) return 0;
    const uint64_t count = n < size_ - offset ? n : size_ - offset;
    std::memcpy(buffer, data_ + offset, static_cast<size_t>(count));
    return static_cast<int64_t>(count);
  }
  uint64_t size() const override { return size_; }

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// Both helpers decode little-endian values, as RIFF stores them, regardless of the host's byte
// order.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_* GUIDs are the format tag followed by these 14 bytes.
constexpr uint8_t kSubformatSuffix[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

WavError parseFormat(const uint8_t* chunk, uint32_t chunkSize, WavFormat& format) {
  if (chunkSize < 16) return WavError::BadFormat;
  format.formatTag = le16(chunk);
  format.channels = le16(chunk + 2);
  format.sampleRate = le32(chunk + 4);
  format.blockAlign = le16(chunk + 12);
  format.bitsPerSample = le16(chunk + 14);
  // The extensible fields are read only when the chunk has 40 bytes and its extension size (at
  // offset 16) is at least 22. The base tag at offset 24 replaces 0xFFFE only if the remaining
  // GUID bytes match. Otherwise the tag stays 0xFFFE, and the frame size later comes from
  // blockAlign.
  if (format.formatTag == kTagExtensible && chunkSize >= 40 && le16(chunk + 16) >= 22) {
    format.validBitsPerSample = le16(chunk + 18);
    if (std::memcmp(chunk + 26, kSubformatSuffix, sizeof kSubformatSuffix) == 0) format.formatTag = le16(chunk + 24);
  }
  if (format.channels == 0 || format.sampleRate == 0) return WavError::BadFormat;
  // Rounds the sample width up to whole bytes: 20 bits gives 24 and 12 gives 16.
  format.containerBits = static_cast<uint16_t>((format.bitsPerSample + 7u) / 8u * 8u);
  if (format.formatTag == kTagPcm || format.formatTag == kTagFloat) {
    if (format.bitsPerSample == 0) return WavError::BadFormat;
    if (format.formatTag == kTagPcm && format.containerBits > 32) return WavError::Unsupported;
    if (format.formatTag == kTagFloat && format.containerBits != 32 && format.containerBits != 64) {
      return WavError::Unsupported;
    }
  }
  return WavError::None;
}

WavError parse(const Input& input, WavLayout& layout) {
  layout = WavLayout{};
  const uint64_t fileSize = input.size();
  uint8_t header[12];
  const int64_t got = input.readAt(0, header, sizeof header);
  if (got < 0) return WavError::Io;
  if (got < 12) {
    // A cut header that starts like a WAV file is damaged; anything else is not ours.
    static const char kStart[] = "RIFF";
    // Only the bytes actually read are compared, so a 3-byte file holding "RIF" counts as
    // Truncated.
    const size_t n = static_cast<size_t>(got) < 4 ? static_cast<size_t>(got) : 4;
    return got > 0 && std::memcmp(header, kStart, n) == 0 ? WavError::Truncated : WavError::NotWav;
  }
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return WavError::NotWav;

  bool haveFormat = false;
  bool haveData = false;
  bool truncated = false;
  uint64_t position = 12;
  // Each pass needs a full 8-byte chunk header inside the file. Chunks repeated after the first
  // fmt or data chunk fall through to the skip.
  while (position + 8 <= fileSize && !(haveFormat && haveData)) {
    uint8_t chunkHeader[8];
    const int64_t n = input.readAt(position, chunkHeader, sizeof chunkHeader);
    if (n < 0) return WavError::Io;
    if (n < 8) break;
    const uint32_t chunkSize = le32(chunkHeader + 4);
    const uint64_t body = position + 8;
    if (!haveFormat && std::memcmp(chunkHeader, "fmt ", 4) == 0) {
      // Only the first 40 bytes mean anything to us; the rest (if any) is skipped.
      uint8_t chunk[40] = {};
      // Reads at most 40 bytes. The buffer is zeroed, so a shorter chunk leaves zeros, and
      // parseFormat still receives the real chunkSize for its length checks.
      const uint32_t wanted = chunkSize < sizeof chunk ? chunkSize : static_cast<uint32_t>(sizeof chunk);
      const int64_t r = input.readAt(body, chunk, wanted);
      if (r < 0) return WavError::Io;
      if (static_cast<uint64_t>(r) < wanted) {
        truncated = true;
        break;
      }
      const WavError e = parseFormat(chunk, chunkSize, layout.format);
      if (e != WavError::None) return e;
      haveFormat = true;
    } else if (!haveData && std::memcmp(chunkHeader, "data", 4) == 0) {
      layout.dataOffset = body;
      layout.declaredDataSize = chunkSize;
      // The loop condition keeps body at or below fileSize, so this subtraction cannot wrap.
      const uint64_t present = fileSize - body;
      haveData = true;
      // A size of 0 is what a writer leaves until it finishes (a recording cut off before its
      // header was completed): like 0xFFFFFFFF it declares no length, and the data run to the end.
      if (chunkSize == 0) {
        layout.dataSize = present;
        position = fileSize;
        continue;
      }
      // The data size is clamped to the bytes present: declared 1000 with 600 left gives 600.
      layout.dataSize = chunkSize < present ? chunkSize : present;
    }
    // Chunks are padded to an even length, so an odd size of 7 moves the walk 8 bytes past body. A
    // chunk claiming more than the file holds pushes position past fileSize, which ends the loop.
    position = body + chunkSize + (chunkSize & 1u);
  }
  // A walk that did not end exactly at the end of the file was cut short inside a chunk.
  if (!haveFormat) return truncated || position != fileSize ? WavError::Truncated : WavError::NoFormat;
  if (!haveData) return WavError::NoData;

  const WavFormat& f = layout.format;
  if (f.formatTag == kTagPcm || f.formatTag == kTagFloat) {
    // For PCM or float, stereo 24-bit gives 2 × 3 = 6 bytes per frame. Any other tag relies on the
    // header's blockAlign.
    layout.frameBytes = static_cast<uint32_t>(f.channels) * (f.containerBits / 8u);
  } else {
    layout.frameBytes = f.blockAlign;
  }
  // Drops a trailing partial frame: 1003 bytes at 6 per frame becomes 1002.
  if (layout.frameBytes != 0) layout.dataSize -= layout.dataSize % layout.frameBytes;
  return WavError::None;
}

}  // namespace

const char* wavErrorText(WavError error) {
  switch (error) {
    case WavError::None:
      return "no error";
    case WavError::Io:
      return "the file could not be read";
    case WavError::NotWav:
      return "not a RIFF/WAVE file";
    case WavError::Truncated:
      return "the file ends inside its header";
    case WavError::NoFormat:
      return "no format chunk";
    case WavError::NoData:
      return "no data chunk";
    case WavError::BadFormat:
      return "invalid format chunk";
    case WavError::Unsupported:
      return "unsupported sample size";
  }
  return "unknown error";
}

bool isCutShort(const WavLayout& layout) {
  const uint64_t declared = layout.declaredDataSize;
  // A declared size of 0 or 0xFFFFFFFF states no length, so it cannot be cut short.
  if (layout.frameBytes == 0 || declared == 0 || declared == 0xFFFFFFFFu) return false;
  // Compares whole frames, not bytes: declared 1200 at 4 bytes per frame is 300 frames, which is
  // cut short only if fewer than 300 are present.
  return declared / layout.frameBytes > layout.dataSize / layout.frameBytes;
}

WavError readWavLayout(int fd, WavLayout& layout) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return WavError::Io;
  // The size comes from fstat once; later growth of the file is not seen by this parse.
  return parse(FdInput(fd, static_cast<uint64_t>(st.st_size)), layout);
}

WavError readWavLayout(const uint8_t* data, uint64_t size, WavLayout& layout) {
  // A null pointer is parsed as an empty block, so the header read gets 0 bytes and the result is
  // NotWav.
  return parse(MemoryInput(data, data == nullptr ? 0 : size), layout);
}

}  // namespace riff
