/*
 * Tests StagedFile, which hands out a temporary path in the final file's folder and moves it onto
 * the final name on commit, and refuseOutputOverInput, which refuses an output that is the same
 * file as an input. Destroying a StagedFile without commit leaves neither the temporary nor a
 * changed final file. Tests count folder entries to prove no temporary is left after commit,
 * destruction or refusal.
 */
#include "engine/staged_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "../support/files.h"
#include "media_pipeline/file_write_errors.h"
#include "string_utils.h"

using namespace norva_meetings;
namespace fs = std::filesystem;

namespace {

// wide and path convert between std::filesystem paths and the engine's wide strings through UTF-8,
// so non-ASCII names survive both ways.
std::wstring wide(const fs::path& p) { return stringToWstring(p.native()); }
fs::path path(const std::wstring& w) { return pathFromUtf8(wstringToString(w)); }
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(StagedFileTest, WritesNextToTheFinalNameAndMovesInPlaceOnCommit) {
  TempDir dir("Jos\xc3\xa9");
  const fs::path final = dir.path() / "out put.wav";
  // With umask 022 the temporary is expected at 0644; the old mask is restored after the block.
  const mode_t mask = ::umask(022);
  {
    StagedFile staged(wide(final));
    const fs::path temporary = path(staged.temporaryPath());
    EXPECT_EQ(temporary.parent_path(), dir.path());
    EXPECT_NE(temporary, final);
    struct stat st {};
    ASSERT_EQ(::stat(temporary.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    writeFile(temporary, "audio");
    staged.commit();
    // Commit moves rather than copies, so the temporary name no longer exists.
    EXPECT_FALSE(fs::exists(temporary));
  }
  ::umask(mask);
  EXPECT_EQ(readFile(final), "audio");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(StagedFileTest, WithoutCommitNothingIsLeftAndNothingReplaced) {
  TempDir dir;
  const fs::path final = dir.path() / "out.wav";
  writeFile(final, "earlier");
  {
    StagedFile staged(wide(final));
    writeFile(path(staged.temporaryPath()), "partial");
  }
  EXPECT_EQ(readFile(final), "earlier");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// Any name the file system takes can be the final one: the temporary name beside it gives way (at
// a whole UTF-8 character), never the final name.
TEST(StagedFileTest, FinalNamesAsLongAsTheFolderTakes) {
  TempDir dir;
  // 251 bytes plus ".wav" make a 255-byte final name; the accented stem is 250 bytes of two-byte
  // characters, 254 with the suffix.
  const std::string ascii(251, 'a');
  std::string accented;
  while (accented.size() + 2 <= 251) accented += "\xc3\xa9";  // 250 bytes of 2-byte characters
  for (const std::string& stem : {ascii, accented, std::string("short")}) {
    const fs::path final = dir.path() / (stem + ".wav");
    {
      StagedFile staged(wide(final));
      const fs::path temporary = path(staged.temporaryPath());
      EXPECT_EQ(temporary.parent_path(), dir.path());
      EXPECT_LE(temporary.filename().native().size(), 255u);
      // The temporary starts with a dot and the stem's first 10 bytes, which for the accented stem
      // end on a character boundary.
      EXPECT_TRUE(temporary.filename().native().starts_with("." + stem.substr(0, 10)));
      EXPECT_TRUE(temporary.filename().native().ends_with(".tmp"));
      writeFile(temporary, "audio");
      staged.commit();
    }
    EXPECT_EQ(readFile(final), "audio");
    fs::remove(final);
  }
  const std::string shortName = path(StagedFile(wide(dir.path() / "out.wav")).temporaryPath()).filename();
  // A short final name keeps its whole name inside the temporary pattern, so only the length is
  // compared.
  EXPECT_EQ(shortName.size(), std::string(".out.wav.XXXXXX.tmp").size());
  // Every final was removed and the last StagedFile was destroyed uncommitted, so the folder must
  // be empty.
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(StagedFileTest, RefusesFoldersAndMissingFolders) {
  TempDir dir;
  // A folder, a name with a trailing slash and a file in a missing folder are each refused at
  // construction, before anything is created.
  EXPECT_THROW(StagedFile(wide(dir.path())), std::runtime_error);
  EXPECT_THROW(StagedFile(wide(dir.path()) + L"/"), std::runtime_error);
  EXPECT_THROW(StagedFile(wide(dir.path() / "missing" / "out.wav")), std::runtime_error);
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(StagedFileTest, ACommitThatCannotMoveIsAFileError) {
  TempDir dir;
  StagedFile staged(wide(dir.path() / "out.wav"));
  // A non-empty folder now holds the final name, so the move onto it fails and commit reports a
  // file write error.
  fs::create_directory(dir.path() / "out.wav");  // the name is taken by a folder meanwhile
  fs::create_directory(dir.path() / "out.wav" / "inside");
  EXPECT_THROW(staged.commit(), FileWriteIOError);
}

// Checks that the same input file is recognised through a plain path, a ".." detour, a symlink and
// a hard link.
TEST(RefuseOutputOverInputTest, SameFileHoweverSpelled) {
  TempDir dir;
  const fs::path input = dir.path() / "in.wav";
  writeFile(input, "x");
  fs::create_symlink(input, dir.path() / "link.wav");
  fs::create_hard_link(input, dir.path() / "hard.wav");
  fs::create_directory(dir.path() / "sub");
  const std::vector<std::wstring> inputs = {wide(dir.path() / "other.wav"), wide(input)};
  for (const fs::path& output :
       {input, dir.path() / "sub" / ".." / "in.wav", dir.path() / "link.wav", dir.path() / "hard.wav"}) {
    EXPECT_THROW(refuseOutputOverInput(wide(output), inputs), std::runtime_error) << output;
  }
  EXPECT_NO_THROW(refuseOutputOverInput(wide(dir.path() / "new.wav"), inputs));
  // An input that does not exist cannot clash, so any output is accepted.
  EXPECT_NO_THROW(refuseOutputOverInput(wide(input), {wide(dir.path() / "missing.wav")}));
}

}  // namespace
