// The chunked sink on a disk that fills up while audio still waits in the write buffer: whatever
// the fill point, every file with a final name is a valid WAV whose name spans exactly the audio
// it holds, and nothing is left under a temporary name.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

#include "media_pipeline/chunked_wav_file_sink_mac.h"
#include "media_pipeline/file_write_errors.h"
#include "test_files.h"

using namespace norva_meetings;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kStart = 10000000;    // 1 s, in 100-ns units: small enough to compare names exactly
constexpr double kChunkSeconds = 0.25;  // 8000 bytes of 16 kHz mono 16-bit

// Free space of a given size for a folder: a small tmpfs mounted on it and filled up to leave that
// much, or the write budget of the test preload where mounting is refused or NORVA_TEST_DISK=budget
// asks for it.
class SmallDisk {
 public:
  static std::unique_ptr<SmallDisk> make(const fs::path& folder, uint64_t freeBytes, std::string& why) {
    using SetBudget = void (*)(const char*, long long);
    auto setBudget = reinterpret_cast<SetBudget>(dlsym(RTLD_DEFAULT, "norva_write_budget_set"));
    const char* wanted = std::getenv("NORVA_TEST_DISK");
    if (wanted == nullptr || std::string(wanted) != "budget") {
      if (mount("norva-test", folder.c_str(), "tmpfs", 0, "size=64k") == 0) {
        auto disk = std::unique_ptr<SmallDisk>(new SmallDisk(folder, true, nullptr));
        if (disk->fillLeaving(freeBytes)) return disk;
        why = "could not fill the tmpfs";
        return nullptr;
      }
      why = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) + ")";
    }
    if (setBudget == nullptr) {
      why += "; the write budget preload is not loaded";
      return nullptr;
    }
    setBudget(folder.c_str(), static_cast<long long>(freeBytes));
    return std::unique_ptr<SmallDisk>(new SmallDisk(folder, false, setBudget));
  }
  ~SmallDisk() {
    if (mounted_) umount(folder_.c_str());
    if (setBudget_) setBudget_("", -1);
  }
  static bool isFiller(const fs::path& p) { return p.filename() == ".filler"; }

 private:
  SmallDisk(fs::path folder, bool mounted, void (*setBudget)(const char*, long long))
      : folder_(std::move(folder)), mounted_(mounted), setBudget_(setBudget) {}

  bool fillLeaving(uint64_t freeBytes) {
    const int fd = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    const bool ok = ::ftruncate(fd, size - static_cast<off_t>(freeBytes)) == 0;
    ::close(fd);
    struct statvfs st {};
    return ok && statvfs(folder_.c_str(), &st) == 0 && st.f_bavail * st.f_frsize == freeBytes;
  }

  fs::path folder_;
  bool mounted_;
  void (*setBudget_)(const char*, long long);
};

struct Chunk {
  fs::path path;
  double start;
  double end;
};

std::vector<Chunk> finalChunks(const fs::path& dir, size_t& others) {
  static const std::regex pattern(R"((\d+\.\d{7})-(\d+\.\d{7})-mic\.wav)");
  std::vector<Chunk> chunks;
  others = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (SmallDisk::isFiller(entry.path())) continue;
    std::smatch m;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, m, pattern)) {
      chunks.push_back({entry.path(), std::stod(m[1]), std::stod(m[2])});
    } else {
      ++others;
      ADD_FAILURE() << "left behind: " << name;
    }
  }
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.start < b.start; });
  return chunks;
}

struct FillPoint {
  const char* name;
  uint64_t freeBytes;
  size_t packetBytes;  // 1000 waits in the stream's buffer; 10000 goes past it
};

class ChunkedSinkDiskFull : public ::testing::TestWithParam<FillPoint> {};

TEST_P(ChunkedSinkDiskFull, NamedChunksHoldExactlyTheAudioTheirNamesSay) {
  if (test_support::run("command -v sox").empty()) GTEST_SKIP() << "sox is not installed";
  const FillPoint& c = GetParam();
  test_support::TempDir dir;
  std::string why;
  std::unique_ptr<SmallDisk> disk = SmallDisk::make(dir.path(), c.freeBytes, why);
  if (!disk) GTEST_SKIP() << why;

  // A ramp, so that each chunk's samples show where in the stream they came from.
  std::vector<uint8_t> stream(32000 * 3);  // 3 s: more than any fill point holds
  for (size_t i = 0; i < stream.size() / 2; ++i) {
    const auto v = static_cast<int16_t>(i * 7);
    std::memcpy(stream.data() + 2 * i, &v, 2);
  }
  bool diskFull = false;
  {
    ChunkedWavFileSinkMac sink(dir.path().string(), kChunkSeconds, app_defs::RecordingSource::Microphone);
    sink.config({MediaType::wav, {16000, 1, 16, 1, 0, 0}});
    sink.start();
    try {
      for (size_t offset = 0; offset + c.packetBytes <= stream.size(); offset += c.packetBytes) {
        auto packet = std::make_shared<MediaPacketSample>();
        packet->timestamp = kStart + static_cast<int64_t>(offset / 2) * 625;  // 625 ticks a sample
        packet->data = stream.data() + offset;
        packet->size = c.packetBytes;
        sink.push(0, packet);
      }
    } catch (const FileWriteDiskFullError&) {
      diskFull = true;
    }
    try {
      sink.stop();
    } catch (const FileWriteDiskFullError&) {
      diskFull = true;
    }
  }  // destruction must not finish the failed chunk a second time
  EXPECT_TRUE(diskFull);

  size_t others = 0;
  const std::vector<Chunk> chunks = finalChunks(dir.path(), others);
  size_t offset = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(chunks[i].path.filename().string());
    const std::string quotedPath = "'" + chunks[i].path.string() + "'";
    EXPECT_EQ(test_support::run("sox --i -r " + quotedPath + " 2>&1"), "16000\n");
    const std::string raw = test_support::run("sox " + quotedPath + " -t raw -e signed -b 16 -c 1 - 2>/dev/null");
    ASSERT_FALSE(raw.empty());
    ASSERT_LE(offset + raw.size(), stream.size());
    EXPECT_EQ(std::memcmp(raw.data(), stream.data() + offset, raw.size()), 0) << "audio from byte " << offset;
    const auto bytes = test_support::readFile(chunks[i].path);
    EXPECT_EQ(bytes.size(), 44 + raw.size());
    EXPECT_EQ(test_support::le32(bytes, 40), raw.size());
    EXPECT_NEAR(chunks[i].start, (kStart + static_cast<double>(offset / 2) * 625) / 1e7, 1.5e-7);
    EXPECT_NEAR(chunks[i].end - chunks[i].start, static_cast<double>(raw.size() / 2) / 16000, 2.5e-7);
    offset += raw.size();
  }
  if (c.freeBytes >= 4096 && c.packetBytes < 8192) {
    EXPECT_GT(offset, 0u) << "the audio that fitted was lost";
  }
}

INSTANTIATE_TEST_SUITE_P(FillPoints, ChunkedSinkDiskFull,
                         ::testing::Values(FillPoint{"FullFromTheStart", 0, 1000}, FillPoint{"HalfAChunk", 4096, 1000},
                                           FillPoint{"OneAndAHalfChunks", 12288, 1000},
                                           FillPoint{"TwoChunksExactly", 16384, 1000},
                                           FillPoint{"LargePacketsFullFromTheStart", 0, 10000},
                                           FillPoint{"LargePacketsHalfAChunk", 4096, 10000},
                                           FillPoint{"LargePacketsSeveralChunks", 40960, 10000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
