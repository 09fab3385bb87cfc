/*
 * Opens a file and checks, from its ELF header alone, that it is a 64-bit little-endian shared
 * object whose program headers, segments and section table all end within the file's size. It
 * returns a reason when they do not, or an empty string when they do. Every read goes through
 * pread at explicit offsets, and every range goes through an overflow-proof bounds test.
 */
#include "shared_object_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace norva_whisper {

namespace {

// Reads exactly `size` bytes at `offset`; false for fewer.
bool readAt(int fd, void* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    // pread can return fewer bytes than asked, so the loop continues from where it stopped.
    const ssize_t got = ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
    // A signal interruption is retried, and a return of 0 means the end of the file, which counts
    // as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Whether `count` entries of `entrySize` bytes from `offset` end within `fileSize`, without overflow.
bool within(uint64_t offset, uint64_t count, uint64_t entrySize, uint64_t fileSize) {
  if (offset > fileSize) return false;
  // The 128-bit product cannot overflow, and the earlier offset test keeps the subtraction from
  // wrapping. For example, offset 100, 3 entries of 56 bytes and a 250-byte file give 168 > 150,
  // so the check fails.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * entrySize;
  return bytes <= fileSize - offset;
}

std::string checkOpenFile(int fd, uint64_t size) {
  Elf64_Ehdr header{};
  if (size < sizeof header || !readAt(fd, &header, sizeof header, 0) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return "not an ELF file";
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return "not a 64-bit little-endian ELF file";
  }
  if (header.e_type != ET_DYN) return "not a shared object";
  // The entry size must match the struct read below, and a file with no program headers is
  // refused.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      !within(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), size)) {
    return "its program headers lie outside the file";
  }
  // A file with no section table (e_shnum 0) skips this check.
  if (header.e_shnum != 0 &&
      (header.e_shentsize != sizeof(Elf64_Shdr) || !within(header.e_shoff, header.e_shnum, sizeof(Elf64_Shdr), size))) {
    return "its section table lies outside the file (" + std::to_string(size) + " bytes): the file is cut short";
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!readAt(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff)) {
    return "its program headers cannot be read";
  }
  for (const Elf64_Phdr& segment : segments) {
    // An entry size of 1 makes this a plain byte range; an empty segment passes if its offset lies
    // within the file.
    if (!within(segment.p_offset, segment.p_filesz, 1, size)) {
      return "a segment ends at byte " + std::to_string(segment.p_offset + segment.p_filesz) +
             ", past the end of the file (" + std::to_string(size) + " bytes): the file is cut short";
    }
  }
  return {};
}

}  // namespace

std::string sharedObjectProblem(const std::string& path) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer; the S_ISREG test below then refuses
  // it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else {
    problem = checkOpenFile(fd, static_cast<uint64_t>(info.st_size));
  }
  ::close(fd);
  return problem;
}

}  // namespace norva_whisper
