/*
 * Exercises the asset layer against media made by the ffmpeg command line in temporary folders:
 * track listing, mixing audio tracks through a reader, writing 16 kHz mono WAV through a writer,
 * building compositions and exporting them to M4A. Results are checked by decoding them back with
 * AVAudioFile, by ffprobe's stream report, by RMS levels, or by the Goertzel share of one tone.
 * The local convert helper chains asset, reader, mix output, writer input and writer in the order
 * a writer needs. Several tests also compare the folder listing, so failed, cancelled or
 * unfinished writes and exports must leave no file behind.
 */
#include <AVFAudio/AVAudioFile.h>
#include <AVFoundation/AVAsset.h>
#include <AVFoundation/AVAssetExportSession.h>
#include <AVFoundation/AVAssetReader.h>
#include <AVFoundation/AVAssetWriter.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/command.h"
#include "../support/disk_full.h"
#include "../support/files.h"

namespace {

namespace fs = std::filesystem;

// ffmpeg makes dir/name from its arguments (inputs and options before the output).
fs::path ffmpeg(const fs::path& dir, const std::string& name, const std::string& args) {
  const fs::path path = dir / name;
  // -y overwrites and -nostdin stops ffmpeg from reading the terminal. With -v error and 2>&1, any
  // captured output counts as a failure, which the EXPECT reports.
  const std::string cmd = "ffmpeg -v error -nostdin -y " + args + " '" + path.string() + "' 2>&1";
  const std::string out = test_support::runCommand(cmd);
  EXPECT_TRUE(out.empty()) << cmd << ": " << out;
  return path;
}

// The string ends in a space so it can be joined directly with the next arguments. The default
// rate is 44.1 kHz.
std::string sine(double frequency, double seconds, int rate = 44100) {
  return "-f lavfi -i 'sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(rate) +
         ":duration=" + std::to_string(seconds) + "' ";
}

AVAssetPtr assetAt(const fs::path& path) { return AVAsset::assetWithURL(NSURL::fileURLWithPath(path.string())); }

// Every channel of a file, decoded by our own AVAudioFile.
std::vector<std::vector<float>> channelsOf(const fs::path& path, double* rate = nullptr) {
  NSErrorPtr error;
  auto file = AVAudioFile::initForReading(NSURL::fileURLWithPath(path.string()), &error);
  EXPECT_TRUE(file) << path << ": " << (error ? error->description() : "");
  if (!file) return {};
  if (rate) *rate = file->processingFormat()->sampleRate();
  // There is one vector per channel of the processing format, whose float channel pointers are
  // read below.
  std::vector<std::vector<float>> channels(file->processingFormat()->channelCount());
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(file->processingFormat(), 8192);
  // Chunks of up to 8192 frames are appended per channel until readIntoBuffer returns false.
  while (file->readIntoBuffer(*buffer, &error)) {
    for (size_t c = 0; c < channels.size(); ++c)
      channels[c].insert(channels[c].end(), buffer->floatChannelData()[c],
                         buffer->floatChannelData()[c] + buffer->frameLength());
  }
  return channels;
}

// The power of one frequency in the samples (Goertzel), relative to the samples' whole power.
double share(const std::vector<float>& x, size_t from, size_t to, double frequency, double rate) {
  // w is the tone's angle per sample. For example, 440 Hz at 44100 Hz gives about 0.0627 rad.
  const double w = 2 * std::numbers::pi * frequency / rate;
  double s1 = 0, s2 = 0, total = 0;
  for (size_t i = from; i < to; ++i) {
    const double s0 = x[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += static_cast<double>(x[i]) * x[i];
  }
  // Squared magnitude of the Goertzel bin.
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // For a pure sine of amplitude A over N samples, power ≈ (N*A/2)² and total ≈ N*A²/2, so the
  // result is ≈ 1. Two equal tones give about 0.5 each. Silence returns 0 instead of dividing by
  // zero.
  return total == 0 ? 0 : 2 * power / (static_cast<double>(to - from) * total);
}

AVAssetExportSessionPtr m4aExport(const AVAssetPtr& asset, const fs::path& out) {
  auto session = AVAssetExportSession::exportSessionWithAsset(asset, AVAssetExportPresetAppleM4A);
  EXPECT_TRUE(session);
  session->setOutputURL(NSURL::fileURLWithPath(out.string()));
  session->setOutputFileType(AVFileTypeAppleM4A);
  return session;
}

// 16-bit little-endian interleaved integer PCM at 16 kHz, mono.
AVAudioSettings wav16kMono() {
  return {{AVFormatIDKey, kAudioFormatLinearPCM}, {AVSampleRateKey, 16000},   {AVNumberOfChannelsKey, 1},
          {AVLinearPCMBitDepthKey, 16},           {AVLinearPCMIsFloatKey, 0}, {AVLinearPCMIsBigEndianKey, 0},
          {AVLinearPCMIsNonInterleaved, 0}};
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorting makes comparisons with expected lists independent of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AVAssetTest, TracksAreTheFilesAudioAndVideoStreamsWithoutCoverPictures) {
  TempDir dir;
  const auto movie =
      ffmpeg(dir.path(), "movie.m4a",
             "-f lavfi -i testsrc=duration=2:size=64x48:rate=10 " + sine(440, 2) + "-c:v mpeg4 -c:a aac");
  const auto cover = ffmpeg(dir.path(), "cover.jpg", "-f lavfi -i color=red:size=32x32 -frames:v 1");
  // The picture is mapped as a video stream with the attached_pic disposition, and it must not
  // appear as a track.
  const auto song = ffmpeg(dir.path(), "song.mp3",
                           sine(440, 2) + "-i '" + cover.string() + "' -map 0:a -map 1:v -c:a libmp3lame -c:v copy " +
                               "-id3v2_version 3 -disposition:v attached_pic");
  auto asset = assetAt(movie);
  const auto tracks = asset->tracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]->mediaType(), AVMediaTypeVideo);
  EXPECT_EQ(tracks[1]->mediaType(), AVMediaTypeAudio);
  EXPECT_NE(tracks[0]->trackID(), tracks[1]->trackID());
  const auto audio = asset->tracksWithMediaType(AVMediaTypeAudio);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0], tracks[1]);
  EXPECT_NEAR(CMTimeGetSeconds(audio[0]->timeRange().duration), 2.0, 0.03);
  EXPECT_NEAR(CMTimeGetSeconds(asset->duration()), 2.0, 0.06);

  const auto songTracks = assetAt(song)->tracks();
  ASSERT_EQ(songTracks.size(), 1u);
  EXPECT_EQ(songTracks[0]->mediaType(), AVMediaTypeAudio);

  // A missing file and a file of filler bytes must both fail to load tracks with an AVFoundation
  // error, and the reader must refuse them.
  writeFile(dir.path() / "junk.m4a", std::string(4096, '\x11'));
  for (const fs::path& unreadable : {dir.path() / "missing.m4a", dir.path() / "junk.m4a"}) {
    NSErrorPtr error;
    EXPECT_FALSE(assetAt(unreadable)->loadTracks(&error)) << unreadable;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, AVFoundationErrorDomain);
    EXPECT_FALSE(AVAssetReader::assetReaderWithAsset(assetAt(unreadable), &error)) << unreadable;
  }
}

TEST(AVAssetReaderTest, TheMixOutputSumsEveryTrackItIsGiven) {
  TempDir dir;
  const auto two =
      ffmpeg(dir.path(), "two.m4a", sine(440, 1.5) + sine(1000, 1.0, 22050) + "-map 0 -map 1 -ac 1 -c:a aac -b:a 96k");
  auto asset = assetAt(two);
  const auto tracks = asset->tracksWithMediaType(AVMediaTypeAudio);
  ASSERT_EQ(tracks.size(), 2u);
  NSErrorPtr error;
  auto reader = AVAssetReader::assetReaderWithAsset(asset, &error);
  ASSERT_TRUE(reader);
  auto output = AVAssetReaderAudioMixOutput::assetReaderAudioMixOutputWithAudioTracks(tracks, std::nullopt);
  EXPECT_EQ(output->copyNextSampleBuffer(), nullptr) << "nothing before reading starts";
  ASSERT_TRUE(reader->canAddOutput(output));
  reader->addOutput(output);
  ASSERT_TRUE(reader->startReading());
  std::vector<float> mixed;
  while (auto sample = output->copyNextSampleBuffer()) {
    EXPECT_EQ(sample->format.mSampleRate, 44100);  // the first track's rate
    EXPECT_EQ(sample->format.mChannelsPerFrame, 1u);
    // Each buffer's presentation time equals the frames delivered so far over 44100, so buffers
    // follow one another with no gap or overlap.
    EXPECT_EQ(CMTimeGetSeconds(sample->presentationTime), mixed.size() / 44100.0);
    const auto* f = reinterpret_cast<const float*>(sample->data.data());
    mixed.insert(mixed.end(), f, f + sample->frames);
  }
  EXPECT_EQ(reader->status(), AVAssetReaderStatusCompleted);
  EXPECT_NEAR(mixed.size(), 1.5 * 44100, 64);
  // Both tones in the first second, the longer one alone after it.
  EXPECT_GT(share(mixed, 4410, 39690, 440, 44100), 0.3);
  EXPECT_GT(share(mixed, 4410, 39690, 1000, 44100), 0.3);
  EXPECT_GT(share(mixed, 48510, 61740, 440, 44100), 0.9);
}

TEST(AVAssetReaderTest, TracksThatAreNotAudioAreRefusedAsThePlatformDoes) {
  TempDir dir;
  const auto movie =
      ffmpeg(dir.path(), "movie.mp4",
             "-f lavfi -i testsrc=duration=1:size=64x48:rate=10 " + sine(440, 1) + "-c:v mpeg4 -c:a aac");
  const auto tracks = assetAt(movie)->tracks();
  // A list that includes a video track, and an empty list, both throw instead of returning an
  // output.
  EXPECT_THROW(AVAssetReaderAudioMixOutput::assetReaderAudioMixOutputWithAudioTracks(tracks, std::nullopt),
               std::invalid_argument);
  EXPECT_THROW(AVAssetReaderAudioMixOutput::assetReaderAudioMixOutputWithAudioTracks({}, std::nullopt),
               std::invalid_argument);
}

TEST(AVAssetReaderTest, ACutFileFailsTheReaderInsteadOfEndingEarly) {
  TempDir dir;
  // faststart places the index before the audio data, so cutting the file to 60% keeps a loadable
  // index but loses later samples.
  const auto whole = ffmpeg(dir.path(), "whole.m4a", sine(440, 4) + "-c:a aac -movflags +faststart");
  const std::string bytes = readFile(whole);
  writeFile(dir.path() / "cut.m4a", bytes.substr(0, bytes.size() * 6 / 10));
  auto asset = assetAt(dir.path() / "cut.m4a");
  auto reader = AVAssetReader::assetReaderWithAsset(asset, nullptr);
  ASSERT_TRUE(reader);
  auto output = AVAssetReaderAudioMixOutput::assetReaderAudioMixOutputWithAudioTracks(
      asset->tracksWithMediaType(AVMediaTypeAudio), std::nullopt);
  reader->addOutput(output);
  ASSERT_TRUE(reader->startReading());
  while (output->copyNextSampleBuffer()) {
  }
  // The reader must report Failed, with an error, instead of Completed with fewer samples.
  EXPECT_EQ(reader->status(), AVAssetReaderStatusFailed);
  ASSERT_TRUE(reader->error());
  EXPECT_EQ(reader->error()->domain, AVFoundationErrorDomain);
}

// Reads `input` through a mix output into a writer for `out`, as the converters do, and finishes.
AVAssetWriterStatus convert(const fs::path& input, const fs::path& out, const AVAudioSettings& settings,
                            NSErrorPtr* error, const std::function<void()>& whileWriting = {}) {
  auto asset = assetAt(input);
  auto reader = AVAssetReader::assetReaderWithAsset(asset, error);
  // A null reader returns Unknown, leaving the error as assetReaderWithAsset set it.
  if (!reader) return AVAssetWriterStatusUnknown;
  auto output = AVAssetReaderAudioMixOutput::assetReaderAudioMixOutputWithAudioTracks(
      asset->tracksWithMediaType(AVMediaTypeAudio), std::nullopt);
  reader->addOutput(output);
  auto writer = AVAssetWriter::assetWriterWithURL(NSURL::fileURLWithPath(out.string()), AVFileTypeWAVE, error);
  if (!writer) return AVAssetWriterStatusUnknown;
  auto input_ = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, settings);
  writer->addInput(input_);
  // Reading and writing start before the session, and the session before any append.
  reader->startReading();
  writer->startWriting();
  writer->startSessionAtSourceTime(kCMTimeZero);
  bool first = true;
  while (auto sample = output->copyNextSampleBuffer()) {
    // A failed append stops the loop. The writer's status then carries the failure.
    if (!input_->appendSampleBuffer(sample)) break;
    // Runs once, after the first appended buffer, so a test can observe the folder in the middle
    // of the write.
    if (first && whileWriting) whileWriting();
    first = false;
  }
  input_->markAsFinished();
  // Finishing is attempted only while still writing. A failed writer goes straight to reporting
  // its status.
  if (writer->status() == AVAssetWriterStatusWriting) writer->finishWritingWithCompletionHandler({});
  // This overwrites any earlier error with the writer's own error, which may be null.
  if (error) *error = writer->error();
  return writer->status();
}

TEST(AVAssetWriterTest, AudioBecomesA16kMono16BitWaveFileThatAppearsWhenComplete) {
  TempDir dir;
  // Two channels of a 440 Hz tone, 0.5 on the left and 0.25 on the right.
  const auto input = ffmpeg(dir.path(), "in.m4a",
                            "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=44100:d=3' -c:a aac");
  const fs::path out = dir.path() / "out.wav";
  NSErrorPtr error;
  std::vector<std::string> duringWrite;
  ASSERT_EQ(convert(input, out, wav16kMono(), &error, [&] { duringWrite = namesIn(dir.path()); }),
            AVAssetWriterStatusCompleted)
      << (error ? error->description() : "");
  // While writing, only a hidden file in the same folder.
  ASSERT_EQ(duringWrite.size(), 2u);
  // The hidden name sorts first because '.' comes before 'i' of "in.m4a".
  EXPECT_EQ(duringWrite[0].front(), '.');
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>({"in.m4a", "out.wav"}));
  const std::string probe = test_support::runCommand(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" + out.string() + "'");
  EXPECT_EQ(probe, "pcm_s16le,16000,1\n");
  double rate = 0;
  const auto channels = channelsOf(out, &rate);
  ASSERT_EQ(channels.size(), 1u);
  // Three seconds at 16 kHz is 48000 frames, give or take 1024.
  EXPECT_NEAR(channels[0].size(), 3 * 16000.0, 1024);
  // The average of the two channels: a 440 Hz tone of amplitude 0.375.
  double sum = 0;
  // 8000–40000 is 0.5 s–2.5 s. The RMS of a 0.375 sine is 0.375/√2 ≈ 0.265.
  for (size_t i = 8000; i < 40000; ++i) sum += channels[0][i] * channels[0][i];
  EXPECT_NEAR(std::sqrt(sum / 32000), 0.375 / std::sqrt(2.0), 0.01);
}

TEST(AVAssetWriterTest, ATakenPathIsRefusedAndAWriterThatDoesNotFinishLeavesNothing) {
  TempDir dir;
  const auto input = ffmpeg(dir.path(), "in.m4a", sine(440, 1) + "-c:a aac");
  writeFile(dir.path() / "taken.wav", "keep me");
  NSErrorPtr error;
  // An existing file is refused with AVErrorFileAlreadyExists, and its contents are kept.
  EXPECT_FALSE(AVAssetWriter::assetWriterWithURL(NSURL::fileURLWithPath((dir.path() / "taken.wav").string()),
                                                 AVFileTypeWAVE, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, AVErrorFileAlreadyExists);
  EXPECT_EQ(readFile(dir.path() / "taken.wav"), "keep me");
  EXPECT_FALSE(AVAssetWriter::assetWriterWithURL(NSURL::fileURLWithPath((dir.path() / "no/such.wav").string()),
                                                 AVFileTypeWAVE, &error));
  // A missing folder and the M4A file type are both refused by the writer.
  EXPECT_FALSE(AVAssetWriter::assetWriterWithURL(NSURL::fileURLWithPath((dir.path() / "x.m4a").string()),
                                                 AVFileTypeAppleM4A, &error));
  {
    // This writer starts and is then dropped without finishing. Its destruction must leave nothing
    // in the folder.
    auto writer = AVAssetWriter::assetWriterWithURL(NSURL::fileURLWithPath((dir.path() / "left.wav").string()),
                                                    AVFileTypeWAVE, &error);
    auto in = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, wav16kMono());
    writer->addInput(in);
    ASSERT_TRUE(writer->startWriting());
  }
  {
    auto writer = AVAssetWriter::assetWriterWithURL(NSURL::fileURLWithPath((dir.path() / "gone.wav").string()),
                                                    AVFileTypeWAVE, &error);
    auto in = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, wav16kMono());
    writer->addInput(in);
    ASSERT_TRUE(writer->startWriting());
    // After cancelling, the status is Cancelled and the input no longer accepts data.
    writer->cancelWriting();
    EXPECT_EQ(writer->status(), AVAssetWriterStatusCancelled);
    EXPECT_FALSE(in->isReadyForMoreMediaData());
  }
  // Neither left.wav nor gone.wav may exist.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>({"in.m4a", "taken.wav"}));
  AVAudioSettings bigEndian = wav16kMono();
  bigEndian[AVLinearPCMIsBigEndianKey] = 1;
  // Big-endian PCM settings and a video input throw at creation.
  EXPECT_THROW(AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, bigEndian), std::invalid_argument);
  EXPECT_THROW(AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, wav16kMono()),
               std::invalid_argument);
}

TEST(AVAssetWriterTest, TheMediaDataBlockRunsOnItsOwnThreadUntilTheInputIsFinished) {
  TempDir dir;
  NSErrorPtr error;
  auto writer = AVAssetWriter::assetWriterWithURL(NSURL::fileURLWithPath((dir.path() / "out.wav").string()),
                                                  AVFileTypeWAVE, &error);
  auto input = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, wav16kMono());
  writer->addInput(input);
  std::mutex mu;
  std::condition_variable done;
  int calls = 0;
  bool finished = false;
  std::string threadName;
  // Asked before writing starts, the block waits for it.
  input->requestMediaDataWhenReadyOnQueue("audioQueue", [&, input, writer] {
    // 16 bytes holds a 15-character thread name plus its terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    auto sample = std::make_shared<CMAudioSampleBuffer>();
    // Fields in AudioStreamBasicDescription order: 16 kHz, linear PCM, packed float, 4 bytes per
    // packet, 1 frame per packet, 4 bytes per frame, 1 channel, 32 bits.
    sample->format = {16000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32,
                      0};
    // 1600 frames are 0.1 s of zeros.
    sample->frames = 1600;
    sample->data.assign(1600 * 4, 0);
    EXPECT_TRUE(input->appendSampleBuffer(sample));
    std::lock_guard lock(mu);
    threadName = name;
    // On the third call the input is finished and the writer finished, which ends the block's
    // repeats.
    if (++calls == 3) {
      input->markAsFinished();
      writer->finishWritingWithCompletionHandler([&] {
        finished = true;
        done.notify_all();
      });
    }
  });
  ASSERT_TRUE(writer->startWriting());
  {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return finished; });
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(threadName, "audioQueue");
  EXPECT_EQ(writer->status(), AVAssetWriterStatusCompleted);
  input.reset();  // joins the thread
  // 44-byte WAV header plus 3 * 1600 frames at 2 bytes each as int16: 9644 bytes.
  EXPECT_EQ(fs::file_size(dir.path() / "out.wav"), 44u + 3 * 1600 * 2);
}

TEST(AVAssetWriterTest, ADiskThatFillsUpFailsTheWriterAndLeavesNoFile) {
  test_support::SmallDisk disk(64 * 1024);
  // The test returns early where the small disk cannot be set up.
  if (disk.skipped()) return;
  TempDir dir;
  // Five seconds at 16 kHz and 16 bits is 160000 bytes, far more than the 64 KiB disk.
  const auto input = ffmpeg(dir.path(), "in.m4a", sine(440, 5) + "-c:a aac");
  NSErrorPtr error;
  EXPECT_EQ(convert(input, disk.path() / "out.wav", wav16kMono(), &error), AVAssetWriterStatusFailed);
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription.find("No space left"), std::string::npos) << error->localizedDescription;
  // The failed writer must leave the small disk empty.
  EXPECT_TRUE(fs::is_empty(disk.path()));
}

TEST(AVMutableCompositionTest, TracksHoldTheirSegmentsFromWhereTheyAreInserted) {
  TempDir dir;
  const auto a = ffmpeg(dir.path(), "a.wav", sine(440, 2, 16000));
  const auto b = ffmpeg(dir.path(), "b.wav", sine(1000, 1, 8000));
  const auto movie = ffmpeg(dir.path(), "movie.mp4", "-f lavfi -i testsrc=duration=1:size=64x48:rate=10 -c:v mpeg4");
  auto composition = AVMutableComposition::composition();
  // A video track cannot be added, so the call returns null.
  EXPECT_FALSE(composition->addMutableTrackWithMediaType(AVMediaTypeVideo, kCMPersistentTrackID_Invalid));
  auto track = composition->addMutableTrackWithMediaType(AVMediaTypeAudio, kCMPersistentTrackID_Invalid);
  // Asking for an ID that is already taken yields a different one.
  auto second = composition->addMutableTrackWithMediaType(AVMediaTypeAudio, track->trackID());
  EXPECT_NE(track->trackID(), second->trackID());
  const auto source = assetAt(a)->tracksWithMediaType(AVMediaTypeAudio).at(0);
  NSErrorPtr error;
  // The first 1 s of a goes at 0.5 s. The duration of 1.5 counts the leading gap.
  ASSERT_TRUE(track->insertTimeRange(CMTimeRangeMake(kCMTimeZero, CMTimeMake(16000, 16000)), *source,
                                     CMTimeMake(8000, 16000), &error));
  EXPECT_EQ(CMTimeGetSeconds(track->timeRange().duration), 1.5);
  // A second segment from another rate, after a gap.
  const auto other = assetAt(b)->tracksWithMediaType(AVMediaTypeAudio).at(0);
  // Half a second of b at 2 s moves the track's end to 2.5 s.
  ASSERT_TRUE(
      track->insertTimeRange(CMTimeRangeMake(kCMTimeZero, CMTimeMake(4000, 8000)), *other, CMTimeMake(2, 1), &error));
  EXPECT_EQ(CMTimeGetSeconds(track->timeRange().duration), 2.5);
  EXPECT_EQ(CMTimeGetSeconds(composition->duration()), 2.5);

  struct Refused {
    CMTimeRange range;
    const AVAssetTrack* from;
    CMTime at;
  };
  const auto video = assetAt(movie)->tracks().at(0);
  // The refusals in order: inserting at 1 s, before the current 2.5 s end; 1.5 s + 1 s reaching
  // past the 2 s source; a video source; an invalid duration.
  const std::vector<Refused> refused = {
      {CMTimeRangeMake(kCMTimeZero, CMTimeMake(1, 1)), source.get(), CMTimeMake(1, 1)},       // before the end
      {CMTimeRangeMake(CMTimeMake(3, 2), CMTimeMake(1, 1)), source.get(), CMTimeMake(9, 1)},  // past the source
      {CMTimeRangeMake(kCMTimeZero, CMTimeMake(1, 2)), video.get(), CMTimeMake(9, 1)},        // not audio
      {CMTimeRangeMake(kCMTimeZero, kCMTimeInvalid), source.get(), CMTimeMake(9, 1)},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(track->insertTimeRange(r.range, *r.from, r.at, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, AVFoundationErrorDomain);
  }
  // The refused inserts leave the track unchanged.
  EXPECT_EQ(CMTimeGetSeconds(track->timeRange().duration), 2.5);

  // Exported alone, the track is silence, the first source's second, silence, the other's half second.
  const fs::path out = dir.path() / "track.m4a";
  auto single = AVMutableComposition::composition();
  auto copy = single->addMutableTrackWithMediaType(AVMediaTypeAudio, kCMPersistentTrackID_Invalid);
  ASSERT_TRUE(copy->insertTimeRange(CMTimeRangeMake(kCMTimeZero, CMTimeMake(1, 1)), *source, CMTimeMake(1, 2), &error));
  ASSERT_TRUE(copy->insertTimeRange(CMTimeRangeMake(kCMTimeZero, CMTimeMake(1, 2)), *other, CMTimeMake(2, 1), &error));
  auto session = m4aExport(single, out);
  session->exportAndWait();
  ASSERT_EQ(session->status(), AVAssetExportSessionStatusCompleted) << session->error()->description();
  double rate = 0;
  const auto channels = channelsOf(out, &rate);
  ASSERT_EQ(channels.size(), 1u);
  // The export keeps the rate of the 16 kHz first segment.
  EXPECT_EQ(rate, 16000);
  EXPECT_NEAR(channels[0].size(), 2.5 * 16000, 1024);
  auto level = [&](double from, double to) {
    double sum = 0;
    for (size_t i = static_cast<size_t>(from * 16000); i < static_cast<size_t>(to * 16000); ++i)
      sum += channels[0][i] * channels[0][i];
    return std::sqrt(sum / ((to - from) * 16000));
  };
  // The windows are silence before 0.5 s, the tone inside 0.5 s–1.5 s, and silence in the 1.5 s–2
  // s gap.
  EXPECT_LT(level(0.05, 0.45), 0.005);
  EXPECT_GT(level(0.6, 1.4), 0.05);
  EXPECT_LT(level(1.6, 1.9), 0.005);
  // 33600–39200 is 2.1 s–2.45 s, inside the 1000 Hz segment.
  EXPECT_GT(share(channels[0], 33600, 39200, 1000, 16000), 0.9);
}

TEST(AVAssetExportSessionTest, OneTrackKeepsItsFormatAndSeveralBecomeOneChannelEach) {
  TempDir dir;
  const auto stereo = ffmpeg(dir.path(), "stereo.wav", sine(440, 2, 48000) + "-ac 2");
  const fs::path one = dir.path() / "one.m4a";
  auto session = m4aExport(assetAt(stereo), one);
  session->setShouldOptimizeForNetworkUse(true);
  session->setAudioTimePitchAlgorithm(AVAudioTimePitchAlgorithmTimeDomain);
  session->exportAndWait();
  ASSERT_EQ(session->status(), AVAssetExportSessionStatusCompleted) << session->error()->description();
  // A single stereo 48 kHz track keeps its rate and channels as AAC LC.
  EXPECT_EQ(test_support::runCommand("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                                     "-of csv=p=0 '" +
                                     one.string() + "'"),
            "aac,LC,48000,2\n");

  // Left: a 2 s tone at 44.1 kHz; right: a 1 s tone at 16 kHz, resampled and then silent.
  const auto left = ffmpeg(dir.path(), "left.wav", sine(440, 2));
  const auto right = ffmpeg(dir.path(), "right.wav", sine(1000, 1, 16000));
  auto composition = AVMutableComposition::composition();
  // Each source goes into its own composition track at time 0, so both start together.
  for (const auto& input : {left, right}) {
    auto source = assetAt(input)->tracksWithMediaType(AVMediaTypeAudio).at(0);
    auto track = composition->addMutableTrackWithMediaType(AVMediaTypeAudio, kCMPersistentTrackID_Invalid);
    ASSERT_TRUE(track->insertTimeRange(source->timeRange(), *source, kCMTimeZero, nullptr));
  }
  const fs::path both = dir.path() / "both.m4a";
  session = m4aExport(composition, both);
  session->exportAndWait();
  ASSERT_EQ(session->status(), AVAssetExportSessionStatusCompleted) << session->error()->description();
  double rate = 0;
  const auto channels = channelsOf(both, &rate);
  ASSERT_EQ(channels.size(), 2u);
  // The output takes the first track's 44.1 kHz rate, and the 16 kHz track is resampled to it.
  EXPECT_EQ(rate, 44100);
  EXPECT_NEAR(channels[0].size(), 2 * 44100.0, 1024);
  EXPECT_GT(share(channels[0], 4410, 39690, 440, 44100), 0.9);
  EXPECT_GT(share(channels[1], 4410, 39690, 1000, 44100), 0.9);
  double tail = 0;
  // 48510–83790 is 1.1 s–1.9 s, after the 1 s right-hand tone has ended.
  for (size_t i = 48510; i < 83790; ++i) tail = std::max(tail, std::fabs(static_cast<double>(channels[1][i])));
  EXPECT_LT(tail, 0.01);
}

TEST(AVAssetExportSessionTest, FailuresLeaveNoFileAndATakenPathIsNeverReplaced) {
  TempDir dir;
  const auto tone = ffmpeg(dir.path(), "tone.wav", sine(440, 1));
  writeFile(dir.path() / "taken.m4a", "keep me");
  const auto video = ffmpeg(dir.path(), "video.mp4", "-f lavfi -i testsrc=duration=1:size=64x48:rate=10 -c:v mpeg4");
  writeFile(dir.path() / "junk.wav", std::string(3000, '\x7f'));
  struct Case {
    fs::path input;
    std::string output;
    long code;
  };
  // Each case must fail with its own error code: an existing path, a video-only source, a file of
  // filler bytes and a missing folder.
  const std::vector<Case> cases = {
      {tone, "taken.m4a", AVErrorFileAlreadyExists},
      {video, "from-video.m4a", AVErrorOperationNotSupportedForAsset},
      {dir.path() / "junk.wav", "from-junk.m4a", AVErrorFileFormatNotRecognized},
      {tone, "no/such/folder.m4a", AVErrorUnknown},
  };
  for (const Case& c : cases) {
    auto session = m4aExport(assetAt(c.input), dir.path() / c.output);
    session->exportAndWait();
    EXPECT_EQ(session->status(), AVAssetExportSessionStatusFailed) << c.output;
    ASSERT_TRUE(session->error()) << c.output;
    EXPECT_EQ(session->error()->code, c.code) << c.output << ": " << session->error()->description();
  }
  auto session = m4aExport(assetAt(tone), dir.path() / "wave.wav");
  // The M4A preset with a WAVE file type fails the export.
  session->setOutputFileType(AVFileTypeWAVE);
  session->exportAndWait();
  EXPECT_EQ(session->status(), AVAssetExportSessionStatusFailed);
  // An unknown preset name gives no session at all.
  EXPECT_FALSE(AVAssetExportSession::exportSessionWithAsset(assetAt(tone), "AVAssetExportPresetPassthrough"));
  EXPECT_EQ(readFile(dir.path() / "taken.m4a"), "keep me");
  // Only the inputs remain, and taken.m4a is unchanged.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>({"junk.wav", "taken.m4a", "tone.wav", "video.mp4"}));
}

}  // namespace
