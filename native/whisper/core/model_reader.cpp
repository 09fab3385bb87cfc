#include "model_reader.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace norva_whisper {

namespace {

// A long read is shared out in parts of at least this size: below it, handing a part to another
// thread costs about what reading it does.
constexpr size_t kMinPart = 128 * 1024;

struct Part {
  char* out;
  uint64_t offset;
  size_t size;
  size_t done = 0;
};

// Reads `size` bytes at `offset`, or fewer at the end of the file or on an error.
size_t readAt(int fd, char* out, uint64_t offset, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace

// Threads that read the parts of one long read with the thread that asked for it.
class ModelReader::Helpers {
 public:
  Helpers(int fd, unsigned count) : fd_(fd) {
    try {
      for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([this] { serve(); });
        ::pthread_setname_np(threads_.back().native_handle(), kThreadName);
      }
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Helpers() { stop(); }

  // Returns once every part is read, by whichever thread took it.
  void readAll(std::vector<Part>& parts) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      parts_ = &parts;
      next_ = finished_ = 0;
      ++round_;
    }
    wake_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    allRead_.wait(lock, [&] { return finished_ == parts.size(); });
    parts_ = nullptr;
  }

 private:
  void serve() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
      }
      work();
    }
  }

  // Takes parts of the current read until none is left.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (parts_ != nullptr && next_ < parts_->size()) {
      Part& part = (*parts_)[next_++];
      lock.unlock();
      part.done = readAt(fd_, part.out, part.offset, part.size);
      lock.lock();
      if (++finished_ == parts_->size()) allRead_.notify_one();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_, allRead_;
  std::vector<Part>* parts_ = nullptr;
  size_t next_ = 0, finished_ = 0;
  uint64_t round_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

ModelReader::ModelReader(int fd, uint64_t size, unsigned threads)
    : fd_(fd), size_(size), threads_(std::max(1u, threads)) {}

ModelReader::~ModelReader() = default;

bool ModelReader::skip(uint64_t n) {
  if (n > left()) return false;
  const size_t buffered = end_ - at_;
  if (n <= buffered) {
    at_ += static_cast<size_t>(n);
  } else {
    fetched_ += n - buffered;
    at_ = end_ = 0;
  }
  return true;
}

size_t ModelReader::read(void* out, size_t n) {
  auto* to = static_cast<char*>(out);
  size_t got = 0;
  while (got < n) {
    if (at_ < end_) {
      const size_t take = std::min(n - got, end_ - at_);
      std::memcpy(to + got, buffer_.data() + at_, take);
      at_ += take;
      got += take;
      continue;
    }
    const size_t want = n - got;
    if (want >= buffer_.size()) {
      const size_t direct = static_cast<size_t>(std::min<uint64_t>(want, size_ - fetched_));
      got += readDirect(to + got, direct);
      break;
    }
    if (!fill()) break;
  }
  if (got < n) ended_ = true;
  return got;
}

// Called with the buffer used up, so every byte still to come is in the file.
bool ModelReader::fill() {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), size_ - fetched_));
  at_ = 0;
  end_ = want > 0 ? readAt(fd_, buffer_.data(), fetched_, want) : 0;
  fetched_ += end_;
  return end_ > 0;
}

size_t ModelReader::readDirect(char* out, size_t n) {
  const size_t partCount = std::min<size_t>(threads_, n / kMinPart);
  if (partCount >= 2 && !helpers_) {
    try {
      helpers_ = std::make_unique<Helpers>(fd_, threads_ - 1);
    } catch (const std::system_error&) {
      threads_ = 1;  // no thread to be had: one reads it all
    }
  }
  size_t got = 0;
  if (partCount >= 2 && helpers_) {
    std::vector<Part> parts;
    const size_t partSize = n / partCount;
    for (size_t i = 0; i < partCount; ++i) {
      const size_t from = i * partSize;
      const size_t size = i + 1 == partCount ? n - from : partSize;
      parts.push_back(Part{out + from, fetched_ + from, size});
    }
    helpers_->readAll(parts);
    // What follows a short part is not counted: a read gives its bytes in order.
    for (const Part& part : parts) {
      got += part.done;
      if (part.done < part.size) break;
    }
  } else {
    got = readAt(fd_, out, fetched_, n);
  }
  fetched_ += got;
  return got;
}

}  // namespace norva_whisper
