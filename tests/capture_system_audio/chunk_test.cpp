// Chunk timing: when the handler closes a chunk, where its name starts, and how the audio held at a
// stop is named.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  EXPECT_EQ(first->buffers.size(), 2u);
  EXPECT_DOUBLE_EQ(first->start, 10.0);
  EXPECT_EQ(first->end, 10.2);
  EXPECT_FALSE(assembler.add(Frames(1600), 10.3));
  auto second = assembler.add(Frames(1600), 10.4005);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->start, 10.2) << "within 1 ms of the previous end";
  ASSERT_FALSE(assembler.add(Frames(800), 10.45));
  // After a closed chunk the remainder runs forward from its end by its duration.
  auto last = assembler.takeRemainder(99.0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start, 10.4005);
  EXPECT_DOUBLE_EQ(last->end, 10.4505);
  EXPECT_FALSE(assembler.add(Frames(1600), 10.5)) << "nothing is taken after the stop";
  EXPECT_FALSE(assembler.takeRemainder(99.0));
}

TEST(ChunkAssembler, BeforeAnyChunkTheRemainderEndsNow) {
  ChunkAssembler assembler(35 * 55);
  assembler.add(Frames(290), 1.0);
  assembler.add(Frames(290), 1.1);
  auto last = assembler.takeRemainder(500.0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->end, 500.0);
  EXPECT_DOUBLE_EQ(last->start, 500.0 - 580.0 / 16000);
  EXPECT_FALSE(ChunkAssembler(10).takeRemainder(500.0)) << "nothing held, no chunk";
}

TEST(ChunkAssembler, NamesSpanOnlyWhatCanBeWritten) {
  ChunkAssembler assembler(3);
  assembler.add(Unreadable(1600), 10.1);
  assembler.add(Frames(1600), 10.2);
  const auto first = assembler.add(Unreadable(1600), 10.3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frames, 1600u);
  EXPECT_EQ(first->end, 10.2) << "where the last audio held ends";
  EXPECT_DOUBLE_EQ(first->start, 10.1);
  // The next chunk starts after the buffer nobody heard.
  assembler.add(Frames(1600), 10.4);
  assembler.add(Frames(1600), 10.5);
  const auto second = assembler.add(Frames(1600), 10.6);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->start, 10.3);
  EXPECT_EQ(second->end, 10.6);
  for (int i = 0; i < 3; ++i) assembler.add(Unreadable(1600), 10.7 + 0.1 * i);  // a chunk that holds nothing
  assembler.add(Unreadable(1600), 11.0);
  assembler.add(Frames(800), 11.05);
  const auto last = assembler.takeRemainder(99.0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->frames, 800u);
  EXPECT_NEAR(last->end - last->start, 0.05, 1e-9);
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
    EXPECT_EQ(chunk->buffers.size(), 1u);
  }
}

}  // namespace
