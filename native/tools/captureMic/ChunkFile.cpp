#include "ChunkFile.h"

#include <AVFAudio/AVAudioSettings.h>
#include <Foundation/NSURL.h>
#include <Foundation/NSUUID.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace norva_mic {

namespace {

namespace fs = std::filesystem;

std::string describe(const NSErrorPtr& error) { return error ? error->localizedDescription : "unknown error"; }

}  // namespace

std::unique_ptr<ChunkFile> ChunkFile::create(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  if (ec) throw std::runtime_error("Could not create the folder " + folder + ": " + ec.message());
  // 41 characters, fewer than any chunk name: it fits wherever the chunk's name will.
  std::string name(".");
  name += NSUUID::UUID().UUIDString();
  name += ".wav";
  const std::string path = (fs::path(folder) / name).string();
  // A file of our own, new, before the writer fills it; its mode is that of any new file of the
  // user's (as the other recorders' chunks have).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw std::runtime_error("Could not create the chunk file " + path + ": " + std::strerror(errno));
  ::close(fd);
  const AVAudioSettings settings{
      {AVFormatIDKey, kAudioFormatLinearPCM}, {AVSampleRateKey, 16000},   {AVNumberOfChannelsKey, 1},
      {AVLinearPCMBitDepthKey, 16},           {AVLinearPCMIsFloatKey, 0}, {AVLinearPCMIsBigEndianKey, 0}};
  NSErrorPtr error;
  AVAudioFilePtr file =
      AVAudioFile::initForWriting(NSURL::fileURLWithPath(path), settings, AVAudioPCMFormatInt16, true, &error);
  if (!file) {
    ::unlink(path.c_str());
    throw std::runtime_error(describe(error));
  }
  return std::unique_ptr<ChunkFile>(new ChunkFile(path, std::move(file)));
}

ChunkFile::ChunkFile(std::string temporaryPath, AVAudioFilePtr file)
    : temporaryPath_(std::move(temporaryPath)), file_(std::move(file)) {}

ChunkFile::~ChunkFile() {
  if (finished_) return;
  file_->close();
  ::unlink(temporaryPath_.c_str());
}

void ChunkFile::write(const AVAudioPCMBuffer& buffer) {
  if (buffer.frameLength() == 0) return;
  NSErrorPtr error;
  if (!file_->writeFromBuffer(buffer, &error)) throw std::runtime_error(describe(error));
}

AVAudioFramePosition ChunkFile::frames() const { return file_->length(); }

double ChunkFile::seconds() const { return static_cast<double>(file_->length()) / file_->fileFormat()->sampleRate(); }

void ChunkFile::finish(const std::string& finalPath) {
  file_->close();
  finished_ = true;
  if (::access(temporaryPath_.c_str(), F_OK) != 0) return;
  // Like a file manager's move: an existing file of that name is an error, never replaced.
  if (::renameat2(AT_FDCWD, temporaryPath_.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
    // The audio stays under its temporary name rather than being lost.
    throw std::runtime_error("Could not move the chunk to " + finalPath + ": " + std::strerror(errno));
  }
}

}  // namespace norva_mic
