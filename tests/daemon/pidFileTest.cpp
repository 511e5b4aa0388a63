/*
 * Tests a PID file's lock: while one holder has locked the path, a second can neither lock nor
 * write it; the holder's write replaces longer stale content; the lock frees when the holder is
 * destroyed; and a path that cannot be opened throws an IOException naming it.
 */
#include "apps/quillproxy/pidFile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ombrix/exception.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

using QuillTest::ReadFile;

TEST(PidFile, LockedFileIsLeftAloneUntilItsHolderLetsGo) {
  QuillTest::TempDir dir;
  const std::string path = dir.Write("daemon.PID", "1234567");  // a longer, stale content
  std::optional<PidFile> first;
  first.emplace();
  ASSERT_TRUE(first->Lock(path));
  first->Write(42);
  EXPECT_EQ(ReadFile(path), "42");

  PidFile second;
  EXPECT_FALSE(second.Lock(path));
  EXPECT_THROW(second.Write(43), Ombrix::IOException);  // never locked: nothing written
  EXPECT_EQ(ReadFile(path), "42");

  // Destroying the first holder through the optional is what frees the lock, so the same second
  // object that was refused above can now lock and write.
  first.reset();
  ASSERT_TRUE(second.Lock(path));
  second.Write(43);
  EXPECT_EQ(ReadFile(path), "43");
}

TEST(PidFile, FileThatCannotBeOpenedIsAnErrorNamingIt) {
  QuillTest::TempDir dir;
  PidFile pidFile;
  try {
    pidFile.Lock(dir.Path());  // a folder
    ADD_FAILURE() << "no exception";
  } catch (const Ombrix::IOException& error) {
    EXPECT_NE(std::string(error.what()).find(dir.Path()), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace QuillProxy
