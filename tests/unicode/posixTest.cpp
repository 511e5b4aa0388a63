// The POSIX wrappers on real files in temporary folders, and file-name
// expansion.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix.h"
#include "tests/support/deadlineChild.h"
#include "tests/support/sandbox.h"
#include "tests/support/testSupport.h"
#include "util.h"
#include "utilPath.h"

namespace {

using QuillTest::TempDir;

// Two-byte UTF-8 sequence; the Latin-1 test below expects it to reach the disk as the single byte
// E9, so it is a name the one-byte file-name encoding can hold.
const char kEacute[] = "\xC3\xA9";
// Three-byte UTF-8 sequence that the Latin-1 test uses as a name the one-byte encoding cannot
// hold, so every wrapper given it must fail with ERANGE.
const char kEuro[] = "\xE2\x82\xAC";

// Lists a folder through opendir and readdir directly, not through the Posix_ wrappers, so tests
// see the exact bytes stored on disk. "." and ".." are dropped, so an empty folder gives an empty
// vector. Order is whatever readdir returns, so callers only compare folders with zero or one
// entry.
std::vector<std::string> RawNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(d);
  return names;
}

// Releases with free() a heap string the library returned, when the test scope ends, including on
// an early ASSERT return. Copying is deleted so the pointer is freed once; a null pointer is
// harmless because free(nullptr) does nothing.
struct Freed {
  explicit Freed(char* owned) : p(owned) {}
  ~Freed() { free(p); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  char* p;
};

// Creates a file with a non-ASCII name, then runs stat, rename, access, mkdir, symlink, readlink
// and canonical paths through the wrappers on real files, checking each result against what the
// kernel holds.
TEST(PosixFileTest, PathWrappersWorkOnRealFiles) {
  TempDir dir;
  std::string name = dir.File(std::string("caf") + kEacute);
  int fd = Posix_Creat(name.c_str(), 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(3, write(fd, "abc", 3));
  close(fd);
  // The raw listing shows the UTF-8 bytes of the name were stored unchanged.
  EXPECT_EQ(std::vector<std::string>{std::string("caf") + kEacute}, RawNames(dir.Path()));

  struct stat info;
  ASSERT_EQ(0, Posix_Stat(name.c_str(), &info));
  EXPECT_EQ(3, info.st_size);
  std::string renamed = dir.File("other");
  ASSERT_EQ(0, Posix_Rename(name.c_str(), renamed.c_str()));
  EXPECT_EQ(0, Posix_Access(renamed.c_str(), R_OK));
  // The old name is gone after the rename, so the wrapper must return -1 and leave the kernel's
  // ENOENT in errno for the caller to read.
  EXPECT_EQ(-1, Posix_Stat(name.c_str(), &info));
  EXPECT_EQ(ENOENT, errno);
  std::string sub = dir.File(kEuro);
  ASSERT_EQ(0, Posix_Mkdir(sub.c_str(), 0700));
  ASSERT_EQ(0, Posix_Symlink("other", dir.File("link").c_str()));
  Freed target(Posix_ReadLink(dir.File("link").c_str()));
  EXPECT_STREQ("other", target.p);
  // The path steps out of the subfolder with ".." and ends at the link, so both the parent step
  // and the symlink must be resolved to reach the renamed file.
  Freed canonical(Util_GetCanonicalPath((sub + "/../link").c_str()));
  Freed expected(Posix_RealPath(renamed.c_str()));
  ASSERT_NE(nullptr, canonical.p);
  EXPECT_TRUE(Util_CanonicalPathsIdentical(canonical.p, expected.p));
  EXPECT_EQ(0, Posix_Rmdir(sub.c_str()));
  EXPECT_EQ(0, Posix_Unlink(renamed.c_str()));
  // Once the file is unlinked its real path cannot be resolved, and the wrapper returns null.
  EXPECT_EQ(nullptr, Posix_RealPath(renamed.c_str()));
}

// O_TMPFILE creates an unnamed file without O_CREAT, so the third argument must still be
// forwarded; the resulting permission bits show whether it was.
TEST(PosixFileTest, OpenReadsTheModeForTemporaryFiles) {
  TempDir dir;
  // A fixed umask makes the expected bits known: 0640 & ~022 = 0640. The old mask is restored at
  // once so later tests are not affected.
  mode_t oldMask = umask(022);
  int fd = Posix_Open(dir.Path().c_str(), O_TMPFILE | O_RDWR, 0640);
  umask(oldMask);
  // Some file systems do not support O_TMPFILE; the test is skipped there rather than failed.
  if (fd < 0 && errno == EOPNOTSUPP) {
    GTEST_SKIP() << "no O_TMPFILE on this file system";
  }
  ASSERT_GE(fd, 0) << strerror(errno);
  struct stat info;
  ASSERT_EQ(0, fstat(fd, &info));
  EXPECT_EQ(0640u, info.st_mode & 0777);
  close(fd);
}

// A 3000-byte target must come back whole, and a missing link must give null with ENOENT.
TEST(PosixFileTest, ReadsLongLinkTargets) {
  TempDir dir;
  std::string target(3000, 'x');
  // Slashes land at 200, 400, up to 2800, so no component is longer than 200 bytes; symlink stores
  // the target as given, so it need not exist.
  for (size_t i = 200; i < target.size(); i += 200) {
    target[i] = '/';  // keep each component within NAME_MAX
  }
  ASSERT_EQ(0, Posix_Symlink(target.c_str(), dir.File("long").c_str()));
  Freed read(Posix_ReadLink(dir.File("long").c_str()));
  ASSERT_NE(nullptr, read.p);
  EXPECT_EQ(target, read.p);
  EXPECT_EQ(nullptr, Posix_ReadLink(dir.File("missing").c_str()));
  EXPECT_EQ(ENOENT, errno);
}

// Posix_MkTemp must create the file as well as choose its name, so the returned path already
// belongs to an empty regular file readable and writable only by its owner.
TEST(PosixFileTest, MkTempKeepsItsFile) {
  TempDir dir;
  std::string templ = dir.File("tmpXXXXXX");
  Freed name(Posix_MkTemp(templ.c_str()));
  ASSERT_NE(nullptr, name.p);
  // The placeholder characters are replaced, so the returned name differs from the template.
  EXPECT_NE(templ, name.p);
  struct stat info;
  ASSERT_EQ(0, lstat(name.p, &info)) << "the name is not left for anyone to take";
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_EQ(0, info.st_size);
  // A template with no placeholder is refused with null and EINVAL.
  EXPECT_EQ(nullptr, Posix_MkTemp(dir.File("no-placeholder").c_str()));
  EXPECT_EQ(EINVAL, errno);
}

TEST(PosixFileTest, PrintsConvertedText) {
  TempDir dir;
  FILE* out = Posix_Fopen(dir.File("out").c_str(), "w");
  ASSERT_NE(nullptr, out);
  // The return value counts output bytes: 2 for the two-byte sequence, 1 for "-", and 5 digits, so
  // 8.
  EXPECT_EQ(8, Posix_Fprintf(out, "%s-%d", kEacute, 12345));
  fclose(out);
  EXPECT_EQ(std::string(kEacute) + "-12345", QuillTest::ReadFile(dir.File("out")));
}

// Parses a one-line mount table through the reentrant and the shared-record readers; the non-ASCII
// mount point must come back as the same UTF-8 bytes.
TEST(PosixFileTest, ReadsMountTables) {
  TempDir dir;
  std::string table = dir.Write("fstab", std::string("/dev/x /mnt/") + kEacute + " ext4 rw 0 2\n");
  FILE* stream = Posix_Setmntent(table.c_str(), "r");
  ASSERT_NE(nullptr, stream);
  struct mntent entry;
  char buffer[256];
  ASSERT_NE(nullptr, Posix_Getmntent_r(stream, &entry, buffer, sizeof buffer));
  EXPECT_STREQ("/dev/x", entry.mnt_fsname);
  EXPECT_EQ(std::string("/mnt/") + kEacute, entry.mnt_dir);
  EXPECT_STREQ("ext4", entry.mnt_type);
  EXPECT_STREQ("rw", entry.mnt_opts);
  EXPECT_EQ(2, entry.mnt_passno);
  // The table has one line, so the second read reports the end with null.
  EXPECT_EQ(nullptr, Posix_Getmntent_r(stream, &entry, buffer, sizeof buffer));
  endmntent(stream);

  // The first stream is at its end, so the table is opened again for the shared-record reader.
  stream = Posix_Setmntent(table.c_str(), "r");
  struct mntent* shared = Posix_Getmntent(stream);
  ASSERT_NE(nullptr, shared);
  EXPECT_EQ(std::string("/mnt/") + kEacute, shared->mnt_dir);
  endmntent(stream);
}

TEST(PosixFileTest, MountEntryBufferTooSmallForAnyEntryIsRefusedUpFront) {
  TempDir dir;
  std::string table = dir.Write("fstab", "/dev/x /mnt ext4 rw 0 2\n");
  // A 1-byte buffer once spun inside the C library: keep a deadline.
  const QuillTest::ChildOutcome outcome = QuillTest::RunChildFor(
      [&] {
        // Runs in a child with a deadline so a hang is reported instead of stalling the suite. The
        // exit code tells which step failed: 10 if the table did not open, 20 + size for a size
        // that was not refused (19 for -1), 30 if the full read afterwards failed.
        FILE* stream = Posix_Setmntent(table.c_str(), "r");
        if (stream == nullptr) {
          return 10;
        }
        struct mntent entry;
        char buffer[256];
        for (const int size : {1, 0, -1, 3}) {
          // errno is cleared before each call so an ERANGE left over from the previous size cannot
          // make the check pass.
          errno = 0;
          if (Posix_Getmntent_r(stream, &entry, buffer, size) != nullptr || errno != ERANGE) {
            return 20 + size;
          }
        }
        // Nothing was read from the table by the refused calls.
        if (Posix_Getmntent_r(stream, &entry, buffer, sizeof buffer) == nullptr ||
            strcmp(entry.mnt_dir, "/mnt") != 0) {
          return 30;
        }
        endmntent(stream);
        return 0;
      },
      QuillTest::kPatience);
  // ended is false when the child was still running at the deadline.
  ASSERT_TRUE(outcome.ended) << "spun on a small buffer";
  EXPECT_EQ(outcome.exitCode, 0);
}

// Posix_Getenv hands back converted strings that outlive one later change: the same pointer while
// the value is unchanged, a new pointer after a change, with the earlier string still readable.
TEST(PosixEnvironmentTest, GetenvKeepsTheLastTwoValues) {
  ASSERT_EQ(0, Posix_Setenv("QUILL_POSIX_TEST", "one", 1));
  const char* first = Posix_Getenv("QUILL_POSIX_TEST");
  ASSERT_STREQ("one", first);
  EXPECT_EQ(first, Posix_Getenv("QUILL_POSIX_TEST")) << "unchanged: the same pointer";
  ASSERT_EQ(0, Posix_Setenv("QUILL_POSIX_TEST", kEacute, 1));
  const char* second = Posix_Getenv("QUILL_POSIX_TEST");
  EXPECT_STREQ(kEacute, second);
  EXPECT_NE(first, second);
  EXPECT_STREQ("one", first) << "the value before stays valid";
  ASSERT_EQ(0, Posix_Unsetenv("QUILL_POSIX_TEST"));
  // After the unset, and for a name that was never set, the result is null.
  EXPECT_EQ(nullptr, Posix_Getenv("QUILL_POSIX_TEST"));
  EXPECT_EQ(nullptr, Posix_Getenv("QUILL_POSIX_NEVER_SET"));
}

TEST(PosixProcessTest, ExeclRunsTheCommand) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The shell exits with 7, so a status of 7 proves the wrapper ran the command with its
    // arguments.
    Posix_Execl("/bin/sh", "sh", "-c", "exit 7", static_cast<char*>(nullptr));
    // Reached only if exec returned; _exit skips the test framework's exit handlers and stdio
    // flushing in the forked child, and 99 marks the failure.
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));

  // A program path that does not exist makes Posix_Execv return -1 with the kernel's ENOENT.
  char* const arguments[] = {const_cast<char*>("x"), nullptr};
  EXPECT_EQ(-1, Posix_Execv("/nonexistent/quill", arguments));
  EXPECT_EQ(ENOENT, errno);
}

// Looks root up by name and by uid; pw_dir must point inside the caller's buffer, so the wrapper
// puts its strings there and not in storage of its own.
TEST(PosixUserTest, ReentrantPasswordLookup) {
  struct passwd entry;
  struct passwd* result = nullptr;
  std::vector<char> buffer(4096);
  ASSERT_EQ(0, Posix_Getpwnam_r("root", &entry, buffer.data(), buffer.size(), &result));
  ASSERT_EQ(&entry, result);
  EXPECT_STREQ("root", entry.pw_name);
  EXPECT_EQ(0u, entry.pw_uid);
  EXPECT_GE(entry.pw_dir, buffer.data());
  EXPECT_LT(entry.pw_dir, buffer.data() + buffer.size()) << "strings live in the caller's buffer";
  ASSERT_EQ(0, Posix_Getpwuid_r(0, &entry, buffer.data(), buffer.size(), &result));
  EXPECT_STREQ("root", result->pw_name);

  // Eight bytes cannot hold root's record, so the call returns ERANGE and resets result to null
  // even though the caller had set it to &entry.
  char small[8];
  result = &entry;
  EXPECT_EQ(ERANGE, Posix_Getpwnam_r("root", &entry, small, sizeof small, &result));
  EXPECT_EQ(nullptr, result);
  // A user that does not exist is not an error: the call returns 0 with a null result.
  EXPECT_EQ(0, Posix_Getpwnam_r("quill-no-such-user", &entry, buffer.data(), buffer.size(),
                                &result));
  EXPECT_EQ(nullptr, result);

  // The shared-record lookup must keep the record from the earlier hit when a later lookup misses.
  struct passwd* shared = Posix_Getpwnam("root");
  ASSERT_NE(nullptr, shared);
  EXPECT_STREQ("root", shared->pw_name);
  EXPECT_EQ(nullptr, Posix_Getpwnam("quill-no-such-user"));
  EXPECT_STREQ("root", shared->pw_name) << "a miss leaves the record";
}

// The member array pointer gr_mem must still be set after the wrapper fills the caller's entry,
// and an 8-byte buffer is refused with ERANGE and a null result.
TEST(PosixUserTest, ReentrantGroupLookupKeepsTheMemberArray) {
  struct group entry;
  struct group* result = nullptr;
  std::vector<char> buffer(4096);
  ASSERT_EQ(0, Posix_Getgrnam_r("root", &entry, buffer.data(), buffer.size(), &result));
  ASSERT_EQ(&entry, result);
  EXPECT_STREQ("root", entry.gr_name);
  EXPECT_EQ(0u, entry.gr_gid);
  ASSERT_NE(nullptr, entry.gr_mem);
  char small[8];
  result = &entry;
  EXPECT_EQ(ERANGE, Posix_Getgrnam_r("root", &entry, small, sizeof small, &result));
  EXPECT_EQ(nullptr, result);
  struct group* shared = Posix_Getgrnam("root");
  ASSERT_NE(nullptr, shared);
  EXPECT_STREQ("root", shared->gr_name);
}

TEST(PosixUserTest, GroupListOfAUser) {
  gid_t groups[64];
  int count = 64;
  // With room for 64 groups, root belongs to at least one, and the first entry is the base group 0
  // passed in.
  ASSERT_GE(Posix_GetGroupList("root", 0, groups, &count), 1);
  EXPECT_EQ(0u, groups[0]);
}

// The cases below need a current encoding that cannot hold every
// character; the code set is fixed per process, so each runs in a child.
TEST(PosixLatin1Test, UnconvertibleArgumentsFailWithoutTheCall) {
  // The threadsafe style runs the death test in a newly started process, so the encoding variable
  // set inside is read before that process fixes its code set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed checks are summed into the exit code, so 0 means all passed. When the user name cannot
  // be converted, the group list holds only the base group 42, and with count 0 the call returns
  // -1 and sets count to the 1 entry needed.
  EXPECT_EXIT(
      {
        setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
        int failures = 0;
        {
          TempDir dir;
          std::string euro = dir.File(kEuro);
          errno = 0;
          failures += Posix_Open(euro.c_str(), O_CREAT | O_WRONLY, 0600) != -1 || errno != ERANGE;
          failures += Posix_Mkdir(euro.c_str(), 0700) != -1 || errno != ERANGE;
          failures += Posix_Fopen(euro.c_str(), "w") != nullptr || errno != ERANGE;
          failures += !RawNames(dir.Path()).empty();
          // Latin-1 names reach the disk as Latin-1 bytes.
          int fd = Posix_Open(dir.File(kEacute).c_str(), O_CREAT | O_WRONLY, 0600);
          failures += fd < 0;
          close(fd);
          failures += RawNames(dir.Path()) != std::vector<std::string>{"\xE9"};

          gid_t groups[4] = {};
          int count = 4;
          failures += Posix_GetGroupList(kEuro, 42, groups, &count) != 1 || count != 1 ||
                      groups[0] != 42;
          count = 0;
          failures += Posix_GetGroupList(kEuro, 42, groups, &count) != -1 || count != 1;
          struct passwd entry;
          struct passwd* result = &entry;
          char buffer[1024];
          failures += Posix_Getpwnam_r(kEuro, &entry, buffer, sizeof buffer, &result) != ERANGE ||
                      result != nullptr;
        }
        exit(failures);
      },
      testing::ExitedWithCode(0), "");
}

// Latin-1 user and group databases, bind-mounted over /etc in a private
// mount namespace of a child process whose current encoding is Latin-1.
// Returns the number of failed checks.
int CheckLatin1Databases() {
  // The 40 bytes in the file become 80 after conversion, so a buffer sized for the raw record
  // cannot hold the converted one.
  const std::string gecos(40, '\xE9');  // each grows to two bytes in UTF-8
  TempDir dir;
  std::string passwd = dir.Write(
      "passwd", "root:x:0:0:root:/root:/bin/sh\nquilluser:x:4243:4242:" + gecos +
                    ":/home/quill:/bin/sh\n");
  // The last member grows enough for its UTF-8 copies to reach past the
  // space the call's own strings took.
  const std::string longMember(16, '\xE9');
  // The member list mixes ASCII names, one that starts with a Latin-1 byte, and a 16-byte Latin-1
  // name that becomes 32 bytes in UTF-8.
  std::string group =
      dir.Write("group", "root:x:0:\nquillgrp:x:4242:alice,bob,\xE9ric," + longMember + "\n");
  // unshare gives the child its own mount namespace, making / private keeps the bind mounts from
  // reaching other processes, and the two bind mounts replace the user and group databases for
  // this child only. Any setup failure returns 100.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
      mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    return 100;
  }
  // The encoding is set after the mounts and before any wrapper call, so each conversion below
  // reads the files as ISO-8859-1.
  setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
  int failures = 0;

  // Room for what the call needs, not for the longer UTF-8 strings.
  std::vector<char> buffer(4096);
  struct passwd raw;
  struct passwd* found = nullptr;
  // Grows the size from 1 until getpwnam_r stops returning ERANGE; the size found fits the raw
  // Latin-1 record but not the 40 extra bytes of the UTF-8 gecos.
  size_t callSize = 1;
  while (getpwnam_r("quilluser", &raw, buffer.data(), callSize, &found) == ERANGE) {
    callSize++;
  }
  struct passwd entry;
  struct passwd* result = &entry;
  // At exactly that size the raw call succeeds but the converted strings do not fit, so the
  // wrapper must return ERANGE and null the result it was given as &entry.
  failures += Posix_Getpwnam_r("quilluser", &entry, buffer.data(), callSize, &result) != ERANGE;
  failures += result != nullptr;
  // With all 4096 bytes the lookup succeeds and pw_gecos holds the 80-byte UTF-8 form built just
  // below.
  failures += Posix_Getpwnam_r("quilluser", &entry, buffer.data(), buffer.size(), &result) != 0;
  std::string utf8Gecos;
  for (size_t i = 0; i < gecos.size(); i++) {
    utf8Gecos += "\xC3\xA9";
  }
  failures += result != &entry || utf8Gecos != entry.pw_gecos;
  struct passwd* shared = Posix_Getpwnam("quilluser");
  failures += shared == nullptr || utf8Gecos != shared->pw_gecos;

  // The members keep their array, which the call put in the buffer.
  struct group groupEntry;
  struct group* groupResult = nullptr;
  // Tries each size from 16 to 512. Every size must either fail cleanly, with ERANGE and a null
  // result, or succeed with all four members correct and the array ended by null. Sizes where the
  // converted members would run past the call's own data must land in one of these two cases.
  for (size_t size = 16; size <= 512; size++) {
    int error = Posix_Getgrnam_r("quillgrp", &groupEntry, buffer.data(), size, &groupResult);
    if (error == ERANGE) {
      failures += groupResult != nullptr;
      continue;
    }
    failures += error != 0 || groupResult != &groupEntry;
    if (groupResult != nullptr) {
      failures += std::string("quillgrp") != groupEntry.gr_name;
      failures += groupEntry.gr_mem[0] == nullptr || std::string("alice") != groupEntry.gr_mem[0];
      failures += groupEntry.gr_mem[1] == nullptr || std::string("bob") != groupEntry.gr_mem[1];
      failures += groupEntry.gr_mem[2] == nullptr ||
                  std::string("\xC3\xA9ric") != groupEntry.gr_mem[2];
      // The fourth member's 16 bytes become 32 UTF-8 bytes, the same as the first 32 bytes of
      // utf8Gecos.
      failures += groupEntry.gr_mem[3] == nullptr ||
                  std::string(utf8Gecos, 0, 2 * longMember.size()) != groupEntry.gr_mem[3];
      failures += groupEntry.gr_mem[4] != nullptr;
    }
  }
  struct group* sharedGroup = Posix_Getgrnam("quillgrp");
  failures += sharedGroup == nullptr || std::string("\xC3\xA9ric") != sharedGroup->gr_mem[2];

  // Tilde expansion reads the home directory from the converted record of a user in the Latin-1
  // database.
  Freed home(Util_ExpandString("~quilluser/x"));
  failures += home.p == nullptr || std::string("/home/quill/x") != home.p;
  return failures;
}

// The check changes the mount namespace and the encoding of its whole process, so it runs in a
// child whose exit code is the number of failures.
TEST(PosixLatin1Test, UserAndGroupDatabases) {
  QUILL_REQUIRE_NAMESPACES();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(CheckLatin1Databases()), testing::ExitedWithCode(0), "");
}

// Frees and clears the global home override after each test, so an Util_OverrideHomeDir call in
// one test does not change tilde expansion in the next.
class ExpandStringTest : public testing::Test {
 protected:
  void TearDown() override {
    free(gHomeDirOverride);
    gHomeDirOverride = nullptr;
  }
};

TEST_F(ExpandStringTest, ExpandsHomeAndVariables) {
  // HOME and QUILL_EXPAND get fixed values, and PID and NOPE are removed from the environment, so
  // each expected output below is known.
  setenv("HOME", "/u", 1);
  setenv("QUILL_EXPAND", "v", 1);
  unsetenv("PID");
  unsetenv("NOPE");
  // Root's home comes from the system database so the expected value is not assumed.
  struct passwd* root = getpwnam("root");
  ASSERT_NE(nullptr, root);
  std::string rootHome = root->pw_dir;
  struct Case {
    const char* input;
    std::string expected;
  };
  // Rules the table checks: "~" alone gives HOME; a trailing "$" is kept; $PID expands to the
  // process id although it is not in the environment; an unset variable expands to nothing; a "~"
  // before an unknown user is left as written.
  const Case cases[] = {
      {"plain/name", "plain/name"},
      {"~/x", "/u/x"},
      {"~", "/u"},
      {"$HOME/y", "/u/y"},
      {"a$", "a$"},
      {"$PID", std::to_string(getpid())},
      {"$NOPE/z", "/z"},
      {"a$QUILL_EXPAND-b$QUILL_EXPAND", "av-bv"},
      {"~root/x", rootHome + "/x"},
      {"~quill-no-such-user/x", "~quill-no-such-user/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Freed expanded(Util_ExpandString(c.input));
    ASSERT_NE(nullptr, expanded.p);
    EXPECT_EQ(c.expected, expanded.p);
  }
}

// Once an override is set, both "~" and "~root" expand to it.
TEST_F(ExpandStringTest, OverrideReplacesEveryHome) {
  Util_OverrideHomeDir("/h");
  Freed own(Util_ExpandString("~/x"));
  EXPECT_STREQ("/h/x", own.p);
  Freed other(Util_ExpandString("~root/x"));
  EXPECT_STREQ("/h/x", other.p);
}

// An undefined variable gives exactly one log record quoting the variable and the whole input.
TEST_F(ExpandStringTest, LogsWhatItCannotExpand) {
  QuillTest::ScopedCapture capture;
  unsetenv("NOPE");
  Freed expanded(Util_ExpandString("$NOPE/z"));
  ASSERT_EQ(1u, capture->Records().size());
  EXPECT_EQ("Environment variable 'NOPE' not defined in '$NOPE/z'.",
            capture->Records()[0].message);

  // 101 "$A" chunks are refused with null and a "too many chunks" record, while the 100 left after
  // dropping the first two characters are accepted.
  std::string many;
  for (int i = 0; i < 101; i++) {
    many += "$A";
  }
  EXPECT_EQ(nullptr, Util_ExpandString(many.c_str()));
  EXPECT_NE(std::string::npos,
            capture->Records().back().message.find("has too many chunks"));
  std::string hundred = many.substr(2);
  Freed fits(Util_ExpandString(hundred.c_str()));
  EXPECT_NE(nullptr, fits.p);
}

}  // namespace
