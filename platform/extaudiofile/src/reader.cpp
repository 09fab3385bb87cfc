// Decoding through libavformat/libavcodec, restricted to local files, three demuxers and three
// kinds of audio codec; conversion to the caller's PCM through PcmConverter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "AudioConverter/SampleConverter.h"
#include "AudioFile/RiffReader.h"
#include "ExtAudioFile/FFmpegAudio.h"
#include "ffmpeg_logs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace ffaudio {

namespace {

// Demuxer names as FFmpeg lists them: "mov" is the MP4/M4A demuxer.
constexpr const char* kAllowedDemuxers = "mov,mp3,wav";
// The decoders that may run, also while the streams are probed (a cover picture is never decoded).
constexpr const char* kAllowedDecoders =
    "aac,aac_fixed,mp3float,mp3,mp2float,mp2,mp1float,mp1,pcm_u8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,"
    "pcm_s32le,pcm_s32be,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be";

bool allowedCodec(AVCodecID id, Codec& kind) {
  switch (id) {
    case AV_CODEC_ID_AAC:
      kind = Codec::Aac;
      return true;
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP1:
      kind = Codec::Mp3;
      return true;
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
      kind = Codec::Pcm;
      return true;
    default:
      return false;
  }
}

// Opens a local regular file with the demuxers on our list and reads its stream headers.
int openInput(const std::string& path, AVFormatContext*& format) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return AVERROR(errno);
  // A FIFO or device would block or never end; only regular files are read.
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? AVERROR(EISDIR) : AVERROR_INVALIDDATA;

  detail::quietLibraryLogs();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kAllowedDemuxers, 0);
  av_dict_set(&options, "codec_whitelist", kAllowedDecoders, 0);
  format = avformat_alloc_context();
  if (format == nullptr) {
    av_dict_free(&options);
    return AVERROR(ENOMEM);
  }
  // "file:" keeps a path with a colon from being read as another protocol's URL.
  const int rc = avformat_open_input(&format, ("file:" + path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return rc;  // avformat_open_input freed the context
  // MP3 streams learn their rate and channels only here.
  return avformat_find_stream_info(format, nullptr);
}

bool wavCutShort(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  riff::WavLayout layout;
  const bool cut = riff::readWavLayout(fd, layout) == riff::WavError::None && riff::isCutShort(layout);
  ::close(fd);
  return cut;
}

class ReaderImpl : public Reader {
 public:
  ~ReaderImpl() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
  }

  int open(const std::string& path, const OpenOptions& options) {
    int rc = openInput(path, format_);
    if (rc < 0) return rc;

    const AVCodec* codec = nullptr;
    rc = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, options.streamIndex, -1, &codec, 0);
    if (rc < 0) return rc;
    streamIndex_ = rc;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (static_cast<int>(i) != streamIndex_) format_->streams[i]->discard = AVDISCARD_ALL;
    }
    AVStream* stream = format_->streams[streamIndex_];
    if (codec == nullptr || !allowedCodec(stream->codecpar->codec_id, info_.codec)) return AVERROR_DECODER_NOT_FOUND;

    decoder_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (decoder_ == nullptr || packet_ == nullptr || frame_ == nullptr) return AVERROR(ENOMEM);
    rc = avcodec_parameters_to_context(decoder_, stream->codecpar);
    if (rc < 0) return rc;
    decoder_->pkt_timebase = stream->time_base;
    rc = avcodec_open2(decoder_, codec, nullptr);
    if (rc < 0) return rc;
    if (info_.codec == Codec::Pcm) {
      // What the decoder takes for one frame (the header's block alignment may say otherwise).
      pcmFrameBytes_ =
          stream->codecpar->ch_layout.nb_channels * (av_get_bits_per_sample(stream->codecpar->codec_id) / 8);
    }

    // The first decoded frame tells the real format (HE-AAC, for one, decodes at twice the rate
    // its stream header gives).
    rc = nextFrame();
    if (rc == 0) {
      frameHeld_ = true;
      info_.sampleRate = frame_->sample_rate;
      info_.channels = frame_->ch_layout.nb_channels;
    } else if (rc == AVERROR_EOF) {
      decoderEnded_ = true;
      info_.sampleRate = stream->codecpar->sample_rate;
      info_.channels = stream->codecpar->ch_layout.nb_channels;
    } else {
      return rc;
    }
    if (info_.sampleRate <= 0 || info_.channels <= 0) return AVERROR_INVALIDDATA;
    if (info_.codec == Codec::Pcm) {
      info_.bitsPerSample = av_get_bits_per_sample(stream->codecpar->codec_id);
      const AVSampleFormat f = decoder_->sample_fmt;
      info_.isFloat =
          f == AV_SAMPLE_FMT_FLT || f == AV_SAMPLE_FMT_DBL || f == AV_SAMPLE_FMT_FLTP || f == AV_SAMPLE_FMT_DBLP;
      info_.isSigned = stream->codecpar->codec_id != AV_CODEC_ID_PCM_U8;
    }
    info_.lengthFrames = lengthFrames(stream);
    const std::string demuxer = format_->iformat->name;
    // FFmpeg takes a WAV data size that runs past the end for the end of the data; the header
    // itself says whether the file was cut.
    if (options.failWhenCutShort && demuxer == "wav" && wavCutShort(path)) return AVERROR_INVALIDDATA;
    const bool mp4 = demuxer.rfind("mov", 0) == 0;
    // The MP4 demuxer drops the encoder's priming but not the padding after the last sample: the
    // stream's duration (its edit list) says where the audio ends.
    if (mp4 && info_.lengthFrames > 0) {
      framesLeft_ = info_.lengthFrames;
      if (frameHeld_) limitHeldFrame();
    }
    // An MP3 length guessed from the bit rate is no promise; one from a frame-count header is.
    const bool exactLength =
        mp4 || (info_.codec == Codec::Mp3 && format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE);
    if (options.failWhenCutShort && exactLength) promisedFrames_ = info_.lengthFrames;
    if (decoderEnded_ && cutShort()) return AVERROR_INVALIDDATA;
    return 0;
  }

  const SourceInfo& info() const override { return info_; }

  int setOutputFormat(const PcmFormat& format) override {
    if (!isValidPcmFormat(format)) return AVERROR(EINVAL);
    output_ = format;
    outputSet_ = true;
    converter_ = std::make_unique<audioconverter::SampleConverter>();
    return 0;
  }

  int64_t read(uint8_t* out, int64_t frames) override {
    if (!outputSet_) return AVERROR(EINVAL);
    if (frames <= 0) return 0;
    const int64_t frameBytes = static_cast<int64_t>(output_.channels) * (output_.bitsPerSample / 8);
    const uint8_t* const noInput = out;  // non-null with 0 frames: take what is buffered, no flush
    int64_t produced = 0;
    while (produced < frames) {
      uint8_t* target = out + produced * frameBytes;
      const int room = static_cast<int>(std::min<int64_t>(frames - produced, INT_MAX));
      int n = 0;
      if (frameHeld_) {
        const int rc = prepareConverterFor(*frame_);
        if (rc < 0) return rc;
        n = converter_->convert(&target, room, const_cast<const uint8_t* const*>(frame_->extended_data),
                                frame_->nb_samples);
        av_frame_unref(frame_);
        frameHeld_ = false;
      } else if (converter_->configured()) {
        n = converter_->convert(&target, room, &noInput, 0);
      }
      if (n < 0) return n;
      if (n == 0 && !frameHeld_) {
        if (decoderEnded_) {
          if (flushed_ || !converter_->configured()) break;
          n = converter_->convert(&target, room, nullptr, 0);
          if (n < 0) return n;
          if (n < room) flushed_ = true;
          if (n == 0) break;
        } else {
          const int rc = nextFrame();
          if (rc == 0) {
            frameHeld_ = true;
            limitHeldFrame();
          } else if (rc == AVERROR_EOF) {
            decoderEnded_ = true;
            if (cutShort()) return AVERROR_INVALIDDATA;
          } else {
            return rc;
          }
        }
      }
      produced += n;
    }
    return produced;
  }

 private:
  // Whether the decoder, now at its end, delivered clearly less than the container promised. The
  // margin covers an MP3 header's count, which includes the encoder's delay and padding.
  bool cutShort() const {
    constexpr int64_t kMargin = 4096;
    return promisedFrames_ > 0 && decodedFrames_ + kMargin < promisedFrames_;
  }

  // Decodes the next frame of the audio stream into frame_: 0, AVERROR_EOF, or an error.
  int nextFrame() {
    for (;;) {
      int rc = avcodec_receive_frame(decoder_, frame_);
      if (rc == 0) decodedFrames_ += frame_->nb_samples;
      if (rc != AVERROR(EAGAIN)) return rc;
      if (sentEnd_) return AVERROR_EOF;
      rc = av_read_frame(format_, packet_);
      if (rc == AVERROR_EOF) {
        sentEnd_ = true;
        rc = avcodec_send_packet(decoder_, nullptr);
        if (rc < 0 && rc != AVERROR_EOF) return rc;
        continue;
      }
      if (rc < 0) return rc;
      if (packet_->stream_index != streamIndex_) {
        av_packet_unref(packet_);
        continue;
      }
      // A WAV file's data may end inside a frame; the decoder refuses a packet of less than one
      // frame, so the partial frame is dropped and the whole ones are read.
      if (pcmFrameBytes_ > 0) packet_->size -= packet_->size % pcmFrameBytes_;
      if (packet_->size == 0) {
        av_packet_unref(packet_);
        continue;
      }
      rc = avcodec_send_packet(decoder_, packet_);
      av_packet_unref(packet_);
      if (rc < 0) return rc;
    }
  }

  // Cuts the held frame at the end of the audio; a frame wholly past it ends the stream.
  void limitHeldFrame() {
    if (framesLeft_ < 0) return;
    if (framesLeft_ == 0) {
      av_frame_unref(frame_);
      frameHeld_ = false;
      decoderEnded_ = true;
      return;
    }
    if (frame_->nb_samples > framesLeft_) frame_->nb_samples = static_cast<int>(framesLeft_);
    framesLeft_ -= frame_->nb_samples;
  }

  // (Re)builds the converter when a frame's format differs from what it was built for.
  int prepareConverterFor(const AVFrame& f) {
    audioconverter::SampleSpec in;
    in.format = f.format;
    in.rate = f.sample_rate;
    in.channels = f.ch_layout.nb_channels;
    if (converter_->configured() && converter_->input() == in) return 0;
    return converter_->configure(
        in, audioconverter::integerSpec(output_.sampleRate, output_.channels, output_.bitsPerSample));
  }

  int64_t lengthFrames(const AVStream* stream) const {
    int64_t frames = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, info_.sampleRate});
    } else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
      frames = av_rescale_q(format_->duration, AV_TIME_BASE_Q, AVRational{1, info_.sampleRate});
    }
    return frames > 0 ? frames : 0;
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int streamIndex_ = -1;
  int pcmFrameBytes_ = 0;  // PCM streams: bytes of one frame; packets are cut to whole frames
  SourceInfo info_;
  bool frameHeld_ = false;  // frame_ holds a decoded frame not yet converted
  bool sentEnd_ = false;
  bool decoderEnded_ = false;
  bool flushed_ = false;
  int64_t framesLeft_ = -1;  // decoded frames still to deliver; -1: up to the decoder's end
  int64_t decodedFrames_ = 0;
  int64_t promisedFrames_ = 0;  // the exact length the container states, when we hold it to that
  PcmFormat output_;
  bool outputSet_ = false;
  std::unique_ptr<audioconverter::SampleConverter> converter_;
};

}  // namespace

bool isValidPcmFormat(const PcmFormat& f) {
  return f.sampleRate >= 1 && f.sampleRate <= 768000 && f.channels >= 1 && f.channels <= 64 &&
         (f.bitsPerSample == 16 || f.bitsPerSample == 24 || f.bitsPerSample == 32);
}

int Reader::open(const std::string& path, std::unique_ptr<Reader>& reader) { return open(path, {}, reader); }

int Reader::open(const std::string& path, const OpenOptions& options, std::unique_ptr<Reader>& reader) {
  reader.reset();
  auto impl = std::make_unique<ReaderImpl>();
  const int rc = impl->open(path, options);
  if (rc < 0) return rc;
  reader = std::move(impl);
  return 0;
}

int listStreams(const std::string& path, std::vector<StreamEntry>& streams) {
  streams.clear();
  AVFormatContext* format = nullptr;
  const int rc = openInput(path, format);
  if (rc < 0) {
    avformat_close_input(&format);
    return rc;
  }
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    const AVCodecParameters* par = stream->codecpar;
    StreamEntry entry;
    entry.index = static_cast<int>(i);
    Codec kind = Codec::Other;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      entry.kind = MediaKind::Audio;
      entry.decodable = allowedCodec(par->codec_id, kind);
      entry.sampleRate = par->sample_rate;
      entry.channels = par->ch_layout.nb_channels;
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      entry.kind = MediaKind::Video;
      entry.attachedPicture = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    }
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      entry.durationSeconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
      entry.durationSeconds = static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    streams.push_back(entry);
  }
  avformat_close_input(&format);
  return 0;
}

}  // namespace ffaudio
