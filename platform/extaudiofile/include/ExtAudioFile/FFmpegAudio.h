// Audio file reading and AAC writing over FFmpeg, for the file layers that stand in for the
// platform's (ExtAudioFile here; others may use it directly).
//
// Reading opens local files only: the file protocol and nothing else, and only the MP4/M4A
// (mov), MP3 and WAV demuxers, so a crafted file can neither name another file or URL to open nor
// reach another demuxer. Only AAC, MPEG audio and PCM streams are decoded. Encoder priming and
// padding are removed (edit lists, LAME/Xing headers) as the demuxers describe them.
//
// Both directions speak interleaved signed-integer PCM to their caller: 16-bit, packed 24-bit or
// 32-bit, native byte order, at any rate and channel count. Channels: equal counts pass through;
// going down, output channel o is the average of input channels o, o + out, o + 2 out, ...;
// going up, output channel o copies input channel o mod in (so mono is averaged or duplicated).
//
// Errors are FFmpeg's negative AVERROR codes. An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ffaudio {

struct PcmFormat {
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;  // 16, 24 or 32
};

// Whether a caller-side format can be produced or taken: rate 1..768000, channels 1..64, 16/24/32 bits.
bool isValidPcmFormat(const PcmFormat& format);

enum class Codec { Aac, Mp3, Pcm, Other };

struct SourceInfo {
  Codec codec = Codec::Other;
  int sampleRate = 0;  // as the decoder delivers it
  int channels = 0;
  int bitsPerSample = 0;     // PCM streams: bits per sample as stored; 0 for compressed ones
  bool isFloat = false;      // PCM streams stored as floating point
  bool isSigned = true;      // false for 8-bit unsigned PCM
  int64_t lengthFrames = 0;  // at sampleRate, priming and padding excluded; 0 when unknown
};

enum class MediaKind { Audio, Video, Other };

// One stream of a file as the demuxer lists it, before anything is decoded.
struct StreamEntry {
  int index = -1;
  MediaKind kind = MediaKind::Other;
  bool attachedPicture = false;  // a cover image, not a stream of pictures
  bool decodable = false;        // audio in one of the codecs we decode
  int sampleRate = 0;            // audio: as the stream header gives it
  int channels = 0;
  double durationSeconds = 0;  // 0 when unknown
};

// The streams of `path`, opened under the same restrictions as a Reader. 0 or an AVERROR.
int listStreams(const std::string& path, std::vector<StreamEntry>& streams);

struct OpenOptions {
  int streamIndex = -1;  // an audio stream of listStreams(); -1: the best audio stream
  // Whether a stream that ends well before the length its container states exactly (MP4/M4A
  // always, MP3 with a frame-count header) is an error: the read that meets that early end
  // returns AVERROR_INVALIDDATA (open does, when it decodes no frame). A WAV file whose data chunk
  // declares more than the file holds is refused by open with AVERROR_INVALIDDATA. Off, such a
  // stream simply ends.
  bool failWhenCutShort = false;
};

class Reader {
 public:
  // Opens `path` (raw bytes, no URL syntax) and decodes up to its first audio frame.
  static int open(const std::string& path, std::unique_ptr<Reader>& reader);
  static int open(const std::string& path, const OpenOptions& options, std::unique_ptr<Reader>& reader);
  virtual ~Reader() = default;

  virtual const SourceInfo& info() const = 0;
  // The PCM that read() delivers; may be called again between reads. AVERROR(EINVAL) when invalid.
  virtual int setOutputFormat(const PcmFormat& format) = 0;
  // Writes `frames` frames of the output format to `out`, fewer only when the file ends. Returns
  // the frames written (0 at the end) or an AVERROR.
  virtual int64_t read(uint8_t* out, int64_t frames) = 0;
};

// AAC-LC in an M4A file (the "ipod" muxer), at a fixed bit rate.
class AacWriter {
 public:
  // Creates (or, with replace, replaces) the file at `path`. An existing file without replace
  // gives AVERROR(EEXIST).
  static int create(const std::string& path, int sampleRate, int channels, int64_t bitRate, bool replace,
                    std::unique_ptr<AacWriter>& writer);
  // Closes the file; a writer not finished leaves whatever it wrote, without an index.
  virtual ~AacWriter() = default;

  // The PCM that write() takes. AVERROR(EINVAL) when invalid.
  virtual int setInputFormat(const PcmFormat& format) = 0;
  virtual int write(const uint8_t* pcm, int64_t frames) = 0;
  // Encodes what is left, writes the index and closes the file. Only the first call does work. A
  // file that got no audio (no frame, or too few to make one at the file's rate) is not completed:
  // AVERROR(ENODATA), and the file is left without an index, as after any failure.
  virtual int finish() = 0;
  virtual int64_t framesWritten() const = 0;  // input frames taken so far
};

// The sample rates the AAC encoder takes, ascending, and the most channels it is given.
std::vector<int> aacSampleRates();
constexpr int kMaxAacChannels = 8;

// The bit rate used when nobody sets one: 64 kbit/s per channel, at most 4 bits per sample.
int64_t defaultAacBitRate(int sampleRate, int channels);

}  // namespace ffaudio
