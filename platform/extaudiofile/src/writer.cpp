// AAC-LC into M4A through libavcodec's own AAC encoder and the "ipod" muxer. The caller's PCM is
// converted to the encoder's planar float at the file's rate and queued until a whole encoder
// frame (1024 samples) is there.
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "AudioConverter/SampleConverter.h"
#include "ExtAudioFile/FFmpegAudio.h"
#include "ffmpeg_logs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace ffaudio {

namespace {

class AacWriterImpl : public AacWriter {
 public:
  ~AacWriterImpl() override {
    if (format_ != nullptr && format_->pb != nullptr) avio_closep(&format_->pb);
    avformat_free_context(format_);
    avcodec_free_context(&encoder_);
    av_audio_fifo_free(fifo_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    freePlanes();
  }

  int create(const std::string& path, int sampleRate, int channels, int64_t bitRate, bool replace) {
    if (sampleRate <= 0 || channels <= 0 || channels > kMaxAacChannels || bitRate <= 0) return AVERROR(EINVAL);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (!replace) return AVERROR(EEXIST);
      if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? AVERROR(EISDIR) : AVERROR(EINVAL);
    }
    detail::quietLibraryLogs();
    int rc = avformat_alloc_output_context2(&format_, nullptr, "ipod", nullptr);
    if (rc < 0) return rc;
    format_->url = av_strdup(path.c_str());  // the muxer checks the name's extension
    if (format_->url == nullptr) return AVERROR(ENOMEM);
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
    encoder_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (encoder_ == nullptr || packet_ == nullptr || frame_ == nullptr) return AVERROR(ENOMEM);
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder_->sample_rate = sampleRate;
    av_channel_layout_default(&encoder_->ch_layout, channels);
    encoder_->bit_rate = bitRate;
    encoder_->profile = FF_PROFILE_AAC_LOW;
    encoder_->time_base = AVRational{1, sampleRate};
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(encoder_, codec, nullptr);
    if (rc < 0) return rc;
    AVStream* stream = avformat_new_stream(format_, nullptr);
    if (stream == nullptr) return AVERROR(ENOMEM);
    rc = avcodec_parameters_from_context(stream->codecpar, encoder_);
    if (rc < 0) return rc;
    stream->time_base = encoder_->time_base;
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, encoder_->frame_size);
    if (fifo_ == nullptr) return AVERROR(ENOMEM);

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    rc = avio_open2(&format_->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return rc;
    // The movie's clock counts samples, as the track's does: with the muxer's default of 1/1000 s
    // the length in the edit list (the encoder's delay skipped, the audio's own length kept) would
    // be rounded to the millisecond, and a file shorter than half a millisecond would have none.
    AVDictionary* muxerOptions = nullptr;
    av_dict_set_int(&muxerOptions, "movie_timescale", sampleRate, 0);
    rc = avformat_write_header(format_, &muxerOptions);
    const bool optionUnused = av_dict_count(muxerOptions) != 0;
    av_dict_free(&muxerOptions);
    if (rc < 0) return fail(rc);
    if (optionUnused) return fail(AVERROR_OPTION_NOT_FOUND);
    return 0;
  }

  int setInputFormat(const PcmFormat& format) override {
    if (!isValidPcmFormat(format)) return AVERROR(EINVAL);
    if (error_ < 0) return error_;
    audioconverter::SampleSpec out;
    out.format = AV_SAMPLE_FMT_FLTP;
    out.rate = encoder_->sample_rate;
    out.channels = encoder_->ch_layout.nb_channels;
    const int rc = converter_.configure(
        audioconverter::integerSpec(format.sampleRate, format.channels, format.bitsPerSample), out);
    if (rc < 0) return rc;
    input_ = format;
    return 0;
  }

  int write(const uint8_t* pcm, int64_t frames) override {
    if (error_ < 0) return error_;
    if (finished_ || !converter_.configured()) return AVERROR(EINVAL);
    if (frames <= 0) return 0;
    const int64_t frameBytes = static_cast<int64_t>(input_.channels) * (input_.bitsPerSample / 8);
    // In slices, so the converted block stays small whatever the caller hands over.
    constexpr int64_t kSlice = 16384;
    for (int64_t done = 0; done < frames; done += kSlice) {
      const int count = static_cast<int>(std::min(kSlice, frames - done));
      const uint8_t* in = pcm + done * frameBytes;
      const int rc = convertAndQueue(&in, count);
      if (rc < 0) return fail(rc);
      framesWritten_ += count;
    }
    return 0;
  }

  int finish() override {
    if (finished_) return error_;
    finished_ = true;
    if (error_ < 0) return closeAfterFailure();
    int rc = 0;
    if (converter_.configured()) rc = convertAndQueue(nullptr, 0);  // the resampler's tail
    if (rc >= 0 && av_audio_fifo_size(fifo_) > 0) rc = encodeFromFifo(av_audio_fifo_size(fifo_));
    // The muxer leaves out a track without samples: the file would hold no audio track at all,
    // which no reader takes for audio.
    if (rc >= 0 && nextPts_ == 0) rc = AVERROR(ENODATA);
    if (rc >= 0) rc = encode(nullptr);
    if (rc >= 0) rc = av_write_trailer(format_);
    if (rc < 0) {
      fail(rc);
      return closeAfterFailure();
    }
    rc = avio_closep(&format_->pb);
    if (rc < 0) return fail(rc);
    return 0;
  }

  int64_t framesWritten() const override { return framesWritten_; }

 private:
  int fail(int rc) {
    if (error_ >= 0) error_ = rc;
    return error_;
  }

  int closeAfterFailure() {
    if (format_ != nullptr && format_->pb != nullptr) avio_closep(&format_->pb);
    return error_;
  }

  // Converts (in == nullptr: flushes) into planes_, queues the result and encodes whole frames.
  int convertAndQueue(const uint8_t* const* in, int count) {
    const int room = static_cast<int>(
        av_rescale_rnd(converter_.delayedFrames() + count, encoder_->sample_rate, input_.sampleRate, AV_ROUND_UP) + 32);
    if (room > planesCapacity_) {
      freePlanes();
      const int rc = av_samples_alloc_array_and_samples(&planes_, nullptr, encoder_->ch_layout.nb_channels, room,
                                                        AV_SAMPLE_FMT_FLTP, 0);
      if (rc < 0) return rc;
      planesCapacity_ = room;
    }
    const uint8_t* const noInput = planes_[0];
    const int n = converter_.convert(planes_, room, in == nullptr ? nullptr : (count > 0 ? in : &noInput), count);
    if (n < 0) return n;
    if (n > 0 && av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes_), n) < n) return AVERROR(ENOMEM);
    while (av_audio_fifo_size(fifo_) >= encoder_->frame_size) {
      const int rc = encodeFromFifo(encoder_->frame_size);
      if (rc < 0) return rc;
    }
    return 0;
  }

  // The samples and the array of plane pointers are two allocations.
  void freePlanes() {
    if (planes_ != nullptr) av_freep(&planes_[0]);
    av_freep(&planes_);
    planesCapacity_ = 0;
  }

  int encodeFromFifo(int samples) {
    av_frame_unref(frame_);
    frame_->nb_samples = samples;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = encoder_->sample_rate;
    int rc = av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
    if (rc < 0) return rc;
    rc = av_frame_get_buffer(frame_, 0);
    if (rc < 0) return rc;
    if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), samples) < samples) return AVERROR(EINVAL);
    frame_->pts = nextPts_;
    nextPts_ += samples;
    return encode(frame_);
  }

  // Sends a frame (nullptr: the end) and writes every packet the encoder hands back.
  int encode(AVFrame* frame) {
    int rc = avcodec_send_frame(encoder_, frame);
    if (rc < 0) return rc;
    for (;;) {
      rc = avcodec_receive_packet(encoder_, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) return rc;
      packet_->stream_index = 0;
      av_packet_rescale_ts(packet_, encoder_->time_base, format_->streams[0]->time_base);
      rc = av_write_frame(format_, packet_);  // one stream: no interleaving needed
      av_packet_unref(packet_);
      if (rc < 0) return rc;
    }
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  uint8_t** planes_ = nullptr;
  int planesCapacity_ = 0;
  audioconverter::SampleConverter converter_;
  PcmFormat input_;
  int64_t nextPts_ = 0;
  int64_t framesWritten_ = 0;
  bool finished_ = false;
  int error_ = 0;  // the first failure; every later call returns it
};

}  // namespace

int AacWriter::create(const std::string& path, int sampleRate, int channels, int64_t bitRate, bool replace,
                      std::unique_ptr<AacWriter>& writer) {
  writer.reset();
  auto impl = std::make_unique<AacWriterImpl>();
  const int rc = impl->create(path, sampleRate, channels, bitRate, replace);
  if (rc < 0) return rc;
  writer = std::move(impl);
  return 0;
}

std::vector<int> aacSampleRates() {
  std::vector<int> rates;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr || codec->supported_samplerates == nullptr) return rates;
  for (const int* rate = codec->supported_samplerates; *rate != 0; ++rate) rates.push_back(*rate);
  std::sort(rates.begin(), rates.end());
  return rates;
}

int64_t defaultAacBitRate(int sampleRate, int channels) {
  const int64_t perChannel = std::min<int64_t>(64000, 4 * static_cast<int64_t>(sampleRate));
  return perChannel * channels;
}

}  // namespace ffaudio
