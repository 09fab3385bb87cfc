// One chunk file: written inside the output folder under a hidden temporary name (created new, with
// the mode of any new file of the user's) as 16 kHz mono 16-bit WAV, and moved to its final name
// only once closed with its complete header, so that every file under a chunk name is whole.
#pragma once

#include <AVFAudio/AVAudioFile.h>

#include <memory>
#include <string>

namespace norva_mic {

class ChunkFile {
 public:
  // Creates the folder (with its parents) and the temporary file. Throws std::runtime_error with a
  // description of the failure.
  static std::unique_ptr<ChunkFile> create(const std::string& folder);
  // Removes the temporary file unless it was finished.
  ~ChunkFile();
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  // Appends 16 kHz mono 16-bit samples; throws on failure.
  void write(const AVAudioPCMBuffer& buffer);
  AVAudioFramePosition frames() const;
  // The audio's length in seconds.
  double seconds() const;
  const std::string& temporaryPath() const { return temporaryPath_; }
  // Closes the file and moves it to `finalPath`, never over an existing file; throws on failure
  // (the file then stays under its temporary name). A temporary file that someone removed is no
  // failure: there is nothing to move.
  void finish(const std::string& finalPath);

 private:
  ChunkFile(std::string temporaryPath, AVAudioFilePtr file);
  std::string temporaryPath_;
  AVAudioFilePtr file_;
  bool finished_ = false;
};

}  // namespace norva_mic
