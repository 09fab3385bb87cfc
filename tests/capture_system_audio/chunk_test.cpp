// Chunk timing: when the handler closes a chunk, where its name starts, and how the audio held at a
// stop is named.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ChunkAssembler.h"

namespace {

using norva_system_audio::ChunkAssembler;
using norva_system_audio::chunkStart;

AVAudioPCMBufferPtr Frames(uint32_t frames, AVAudioCommonFormat format = AVAudioPCMFormatFloat32) {
  auto buffer =
      AVAudioPCMBuffer::initWithPCMFormat(AVAudioFormat::initWithCommonFormat(format, 16000, 1, false), frames);
  buffer->setFrameLength(frames);
  return buffer;
}

// A buffer whose samples the writer cannot take.
AVAudioPCMBufferPtr Unreadable(uint32_t frames) { return Frames(frames, AVAudioPCMFormatInt16); }

TEST(ChunkStart, AbutsThePreviousChunkWithinAMillisecond) {
  struct Case {
    double end;
    uint64_t frames;
    double previous;
    double start;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {
           Case{100.0, 16000, -1.0, 99.0},        // the first chunk: end minus duration
           Case{100.0, 16000, 99.0009, 99.0009},  // within 1 ms: the previous end
           Case{100.0, 16000, 98.9991, 98.9991},
           Case{100.0, 16000, 99.0011, 99.0},                               // farther: a gap (or overlap) shows
           Case{100.0, 16000, 98.998, 99.0}, Case{100.0, 16000, nan, nan},  // not comparable: the previous end
       }) {
    const double start = chunkStart(c.end, c.frames, 16000, c.previous);
    if (std::isnan(c.start))
      EXPECT_TRUE(std::isnan(start));
    else
      EXPECT_EQ(start, c.start) << c.previous;
  }
}

TEST(ChunkAssembler, ClosesChunksOfTheLimitAndNamesTheRemainder) {
  ChunkAssembler assembler(2);
  EXPECT_FALSE(assembler.add(Frames(1600), 10.1));
  auto first = assembler.add(Frames(1600), 10.2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pieces.size(), 2u);
  EXPECT_DOUBLE_EQ(first->start, 10.0);
  EXPECT_EQ(first->end, 10.2);
  EXPECT_FALSE(assembler.add(Frames(1600), 10.3));
  auto second = assembler.add(Frames(1600), 10.4005);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->start, 10.2) << "within 1 ms of the previous end";
  ASSERT_FALSE(assembler.add(Frames(800), 10.45));
  // Abutting a closed chunk, the remainder runs forward from its end by its duration.
  auto last = assembler.takeRemainder();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start, 10.4005);
  EXPECT_DOUBLE_EQ(last->end, 10.4505);
  EXPECT_FALSE(assembler.add(Frames(1600), 10.5)) << "nothing is taken after the stop";
  EXPECT_FALSE(assembler.takeRemainder());
}

TEST(ChunkAssembler, TheRemainderIsNamedFromItsAudioNotFromTheStop) {
  struct Case {
    const char* what;
    std::vector<std::pair<AVAudioPCMBufferPtr, double>> buffers;
    double start;
    double end;
  };
  for (const Case& c : {
           Case{"before any chunk",
                {{Frames(290), 1.0}, {Frames(290), 1.0 + 290.0 / 16000}},
                1.0 - 290.0 / 16000,
                1.0 + 290.0 / 16000},
           // Buffers that cannot be written after the audio add nothing to its name.
           Case{"audio, then buffers nobody hears",
                {{Frames(1600), 2.1}, {Frames(1600), 2.2}, {Unreadable(1600), 2.3}, {Unreadable(1600), 2.4}},
                2.0,
                2.2},
       }) {
    ChunkAssembler assembler(35 * 55);
    for (const auto& [buffer, end] : c.buffers) assembler.add(buffer, end);
    const auto last = assembler.takeRemainder();
    ASSERT_TRUE(last) << c.what;
    EXPECT_NEAR(last->start, c.start, 1e-9) << c.what;
    EXPECT_NEAR(last->end, c.end, 1e-9) << c.what;
  }
  EXPECT_FALSE(ChunkAssembler(10).takeRemainder()) << "nothing held, no chunk";
}

TEST(ChunkAssembler, HolesInsideAChunkBecomeSilenceAndKeepTheAudioAtItsTime) {
  // 0.1-second buffers: one from 10.0 to 10.1, then the next from 10.3 (two never came), then one
  // that cannot be written and one from 10.5.
  ChunkAssembler assembler(5);
  assembler.add(Frames(1600), 10.1);
  assembler.add(Frames(1600), 10.4);
  assembler.add(Unreadable(1600), 10.5);
  assembler.add(Frames(1600), 10.6);
  // A late stamp by less than half a buffer is the clocks' jitter: no silence for it.
  const double lateEnd = 10.7 + 0.004;
  const auto chunk = assembler.add(Frames(1600), lateEnd);
  ASSERT_TRUE(chunk);
  std::vector<uint64_t> silence;
  for (const auto& piece : chunk->pieces) silence.push_back(piece.silenceBefore);
  EXPECT_EQ(silence, (std::vector<uint64_t>{0, 3200, 0, 1600, 0}));
  EXPECT_EQ(chunk->frames, 4 * 1600u + 4800u);
  EXPECT_EQ(chunk->end, lateEnd);
  EXPECT_NEAR(chunk->start, lateEnd - 0.7, 1e-9) << "the name spans the file";
}

TEST(ChunkAssembler, AHoleUpToAChunkIsSilenceAndALongerOneIsLeftOutWhateverItsBuffers) {
  // Chunks of 5 buffers of 0.1 s: two buffers heard, a hole of `holeBuffers`, two more heard, then
  // the stop. The hole's buffers come without float samples, or never.
  struct Span {
    double start, end;
    uint64_t frames;
  };
  struct Case {
    int holeBuffers;
    bool delivered;
    std::vector<Span> chunks;
  };
  const Case cases[] = {
      // Filled: one time line. Delivered buffers count for their chunk, whose audio ends before them;
      // their time goes in front of the audio after the hole.
      {4, false, {{10.0, 10.8, 8 * 1600}}},
      {4, true, {{10.0, 10.2, 2 * 1600}, {10.2, 10.8, 6 * 1600}}},
      {5, false, {{10.0, 10.9, 9 * 1600}}},
      {5, true, {{10.0, 10.2, 2 * 1600}, {10.2, 10.9, 7 * 1600}}},
      // Longer than a chunk: the chunk before ends with its audio and the names leave the hole out.
      {6, false, {{10.0, 10.2, 2 * 1600}, {10.8, 11.0, 2 * 1600}}},
      {6, true, {{10.0, 10.2, 2 * 1600}, {10.8, 11.0, 2 * 1600}}},
      {11, false, {{10.0, 10.2, 2 * 1600}, {11.3, 11.5, 2 * 1600}}},
      {11, true, {{10.0, 10.2, 2 * 1600}, {11.3, 11.5, 2 * 1600}}},  // across a chunk that holds nothing
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.holeBuffers) + (c.delivered ? " delivered" : " never delivered");
    ChunkAssembler assembler(5);
    std::vector<Span> chunks;
    double end = 10.0;
    const auto add = [&](AVAudioPCMBufferPtr buffer) {
      end += 0.1;
      if (auto chunk = assembler.add(std::move(buffer), end); chunk && chunk->frames > 0)
        chunks.push_back({chunk->start, chunk->end, chunk->frames});
    };
    add(Frames(1600));
    add(Frames(1600));
    for (int i = 0; i < c.holeBuffers; ++i) {
      if (c.delivered)
        add(Unreadable(1600));
      else
        end += 0.1;
    }
    add(Frames(1600));
    add(Frames(1600));
    if (auto last = assembler.takeRemainder(); last && last->frames > 0)
      chunks.push_back({last->start, last->end, last->frames});
    ASSERT_EQ(chunks.size(), c.chunks.size()) << what;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_NEAR(chunks[i].start, c.chunks[i].start, 1e-9) << what << ", chunk " << i;
      EXPECT_NEAR(chunks[i].end, c.chunks[i].end, 1e-9) << what << ", chunk " << i;
      EXPECT_EQ(chunks[i].frames, c.chunks[i].frames) << what << ", chunk " << i;
    }
  }
}

TEST(ChunkAssembler, OnceAudioCameTheTimeNobodyHeardIsSilenceInFrontOfTheAudioAfterIt) {
  ChunkAssembler assembler(5);
  assembler.add(Unreadable(1600), 10.1);
  assembler.add(Frames(1600), 10.2);
  for (int i = 0; i < 2; ++i) assembler.add(Unreadable(1600), 10.3 + 0.1 * i);
  const auto first = assembler.add(Unreadable(1600), 10.5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frames, 1600u) << "no silence after the audio";
  EXPECT_DOUBLE_EQ(first->start, 10.1) << "nothing before the first audio";
  EXPECT_EQ(first->end, 10.2);
  for (int i = 0; i < 4; ++i) assembler.add(Frames(1600), 10.6 + 0.1 * i);
  const auto second = assembler.add(Frames(1600), 11.0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pieces.front().silenceBefore, 4800u) << "the buffers the chunk before held after its audio";
  EXPECT_EQ(second->frames, 4800u + 5 * 1600u);
  EXPECT_EQ(second->start, 10.2);
  EXPECT_EQ(second->end, 11.0);
  for (int i = 0; i < 5; ++i) assembler.add(Unreadable(1600), 11.1 + 0.1 * i);  // a chunk that holds nothing
  assembler.add(Frames(1600), 11.6);
  // A hole of a chunk's length, across a chunk: the last chunk follows on from the last one
  // written and ends with its audio.
  const auto last = assembler.takeRemainder();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->frames, 8000u + 1600u);
  EXPECT_EQ(last->start, 11.0);
  EXPECT_NEAR(last->end, 11.6, 1e-9);
}

TEST(ChunkAssembler, AChunkOfBuffersThatCannotBeWrittenHoldsNothing) {
  ChunkAssembler assembler(2);
  assembler.add(Unreadable(290), 1.0);
  const auto chunk = assembler.add(Unreadable(290), 1.1);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->frames, 0u);
}

TEST(ChunkAssembler, ALimitOfZeroOrBelowMakesEveryBufferAChunk) {
  for (const int64_t limit : {0, -275}) {
    ChunkAssembler assembler(limit);
    auto chunk = assembler.add(Frames(290), 5.0);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->pieces.size(), 1u);
  }
}

}  // namespace
