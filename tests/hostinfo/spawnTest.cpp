// Spawning with descriptor maps, identities and detached starts; per-thread
// identity records.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hostinfo.h"
#include "processTestSupport.h"
#include "spawnProc.h"
#include "tests/support/testSupport.h"
#include "vthreadBase.h"

namespace {

using QuillTest::Args;
using QuillTest::Identity;
using QuillTest::InChild;
using QuillTest::ParseReport;

// "-" makes the probe write its report to descriptor 1, which the spawn map routes to the report
// file.
std::vector<std::string> ProbeReport() { return {PROCESS_PROBE, "report", "-"}; }


// Spawns the probe with its report going to the child's descriptor 1 and
// waits for it.
std::map<std::string, std::string> SpawnAndReport(const int32_t* map, uint32_t length,
                                                  int reportFd, int32_t uid = -1,
                                                  int32_t gid = -1, int workingDir = -1) {
  // Entry i of map names the parent descriptor the child gets as descriptor i. For example, {1, 0}
  // puts the parent's 1 at the child's 0, and child descriptors past length are left closed.
  std::vector<std::string> words = ProbeReport();
  std::vector<char*> args = Args(words);
  pid_t child = -1;
  EXPECT_EQ(SpawnProc_Spawn(args.data(), nullptr, workingDir, map, length, uid, gid, true, &child),
            0)
      << strerror(errno);
  int status = -1;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  std::string text;
  char chunk[512];
  ssize_t got;
  // The probe wrote through a descriptor shared with reportFd, so the offset is rewound to 0
  // before reading the whole report back.
  lseek(reportFd, 0, SEEK_SET);
  while ((got = read(reportFd, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(got));
  }
  return ParseReport(text);
}

TEST(SpawnProc, OneDescriptorOnThreeTargets) {
  QuillTest::TempDir dir;
  InChild([&] {
    // O_APPEND makes writes through any of the shared descriptors land at the end of the file.
    const int file = open(dir.File("report").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    ASSERT_EQ(dup2(file, 5), 5);
    // Parent descriptor 5 feeds child descriptors 0, 1 and 2. Descriptor 5 itself is not mapped,
    // so the probe sees it closed.
    const int32_t map[] = {5, 5, 5};
    const auto report = SpawnAndReport(map, 3, file);
    for (const char* fd : {"fd0", "fd1", "fd2"}) {
      EXPECT_EQ(report.at(fd), Identity(5)) << fd;
    }
    EXPECT_EQ(report.at("fd3"), "closed");  // the status pipe closed on exec
    EXPECT_EQ(report.at("fd5"), "closed");
    // The spawned probe leads its own session but stays a child of this process.
    EXPECT_EQ(report.at("sid"), report.at("pid"));
    EXPECT_EQ(report.at("ppid"), std::to_string(getpid()));
  });
}

TEST(SpawnProc, SwapsStandardInputAndOutput) {
  QuillTest::TempDir dir;
  InChild([&] {
    const int input = open(dir.Write("input", "").c_str(), O_RDONLY);
    const int output = open(dir.File("report").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    // The child's input is our 1 (the report file), its output our 0.
    ASSERT_EQ(dup2(output, 0), 0);
    ASSERT_EQ(dup2(input, 1), 1);
    const std::string inputIdentity = Identity(input);
    const std::string outputIdentity = Identity(output);
    const int32_t map[] = {1, 0};
    const auto report = SpawnAndReport(map, 2, output);
    EXPECT_EQ(report.at("fd0"), inputIdentity);
    EXPECT_EQ(report.at("fd1"), outputIdentity);
    // A map of length 2 gives the child no descriptor 2.
    EXPECT_EQ(report.at("fd2"), "closed");
  });
}

TEST(SpawnProc, RunsAsAnotherUserAndGroupEntirely) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  QuillTest::TempDir dir;
  InChild([&] {
    const int output = open(dir.File("report").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    // The working directory is given as an open directory descriptor.
    const int directory = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    const int32_t map[] = {0, output};
    const auto report = SpawnAndReport(map, 2, output, 65534, 65534, directory);
    // The real, effective and saved uids and gids all become 65534, and the supplementary groups
    // shrink to just 65534.
    EXPECT_EQ(report.at("uids"), "65534 65534 65534");
    EXPECT_EQ(report.at("gids"), "65534 65534 65534");
    EXPECT_EQ(report.at("groups"), "65534");
    EXPECT_EQ(report.at("cwd"), dir.Path());
  });
}

TEST(SpawnProc, MissingProgramFailsWithItsErrnoAndLeavesNoChild) {
  InChild([] {
    std::vector<std::string> words{"/no/such/program"};
    std::vector<char*> args = Args(words);
    pid_t child = -1;
    errno = 0;
    // The exec error comes back as errno ENOENT. The test expects the failed child to be already
    // reaped, so waitpid finds no children.
    EXPECT_EQ(SpawnProc_Spawn(args.data(), nullptr, -1, nullptr, 0, -1, -1, false, &child), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  });
}

// Counted by the pthread_atfork prepare handler below, so any fork in this process shows up here.
std::atomic<int> gForks{0};

// Returns 0 when the spawn and the execute failed with EILSEQ and nothing
// forked.
int SpawnUnencodableArgument() {
  // Set before any spawn, because the code set is fixed at first use.
  setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
  pthread_atfork([] { ++gForks; }, nullptr, nullptr);
  std::vector<std::string> words{PROCESS_PROBE, "\xE2\x82\xAC"};  // the euro sign
  std::vector<char*> args = Args(words);
  pid_t child = -1;
  errno = 0;
  const int result = SpawnProc_Spawn(args.data(), nullptr, -1, nullptr, 0, -1, -1, false, &child);
  const int spawnError = errno;
  errno = 0;
  const int executed = Hostinfo_Execute(PROCESS_PROBE, args.data(), true, nullptr, 0);
  // Each unmet expectation adds its own bit, so 0 means all held. For example, 18 = 2 + 16 means
  // the spawn's errno was wrong and a fork happened.
  return (result == -1 ? 0 : 1) + (spawnError == EILSEQ ? 0 : 2) + (executed == -1 ? 0 : 4) +
         (errno == EILSEQ ? 0 : 8) + (gForks.load() == 0 ? 0 : 16);
}

// The code set is fixed per process at first use, so this runs in a fresh
// one whose current encoding is Latin-1.
TEST(SpawnProcDeathTest, UnencodableArgumentFailsBeforeAnyFork) {
  // The "threadsafe" style runs the test binary again for the death test. That gives a fresh
  // process whose code set is not fixed yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(SpawnUnencodableArgument()), testing::ExitedWithCode(0), "");
}

TEST(SpawnProc, DetachedStartReturnsAfterExecWithNothingToReap) {
  QuillTest::TempDir dir;
  InChild([&] {
    const std::string reportPath = dir.File("report");
    std::vector<std::string> words{PROCESS_PROBE, "report", reportPath};
    std::vector<char*> args = Args(words);
    // A null pid pointer asks for the detached start. The intermediate process is expected to be
    // reaped before the call returns.
    ASSERT_EQ(SpawnProc_Spawn(args.data(), nullptr, -1, nullptr, 0, -1, -1, false, nullptr), 0);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the intermediate was reaped
    EXPECT_EQ(errno, ECHILD);
    // The detached probe cannot be waited for, so the test polls up to 3000 times 10 ms, which is
    // 30 s.
    for (int i = 0; i < 3000 && access(reportPath.c_str(), F_OK) != 0; ++i) {
      usleep(10000);
    }
    const auto report = ParseReport(QuillTest::ReadFile(reportPath));
    // The intermediate has exited, so the probe's parent is no longer this process.
    EXPECT_NE(report.at("ppid"), std::to_string(getpid()));
  });
}

TEST(SpawnProc, InheritFlagAndPipe) {
  int fds[2];
  ASSERT_EQ(SpawnProc_CreatePipe(fds), 0);
  // Both pipe ends are created close-on-exec.
  EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(SpawnProcInheritFileHandle(fds[0], true), 0);
  EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(SpawnProcInheritFileHandle(fds[0], false), 0);
  EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(fds[0]);
  close(fds[1]);
  // Once the descriptor is closed, the call fails with -1.
  EXPECT_EQ(SpawnProcInheritFileHandle(fds[0], true), -1);
}

uint32_t KernelThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

TEST(VThreadBase, NamesIdsAndSignalNesting) {
  std::thread worker([] {
    const std::string id = std::to_string(KernelThreadId());
    EXPECT_EQ(VThreadBase_GetKernelID(), KernelThreadId());
    // A thread with no name set is called "host-" plus its kernel thread id.
    EXPECT_EQ(std::string(VThreadBase_CurName()), "host-" + id);
    VThreadBase_SetNamePrefix("worker");
    EXPECT_EQ(std::string(VThreadBase_CurName()), "worker-" + id);
    VThreadBase_SetName("a-name-much-longer-than-thirty-one-characters");
    // Names are cut to their first 31 characters.
    EXPECT_EQ(std::string(VThreadBase_CurName()), "a-name-much-longer-than-thirty-");
    VThreadBase_ForgetSelf();
    // Id_ForgetSelf drops the thread's record, so the default name comes back.
    EXPECT_EQ(std::string(VThreadBase_CurName()), "host-" + id);
    EXPECT_EQ(VThreadBase_CurID(), static_cast<uintptr_t>(pthread_self()));

    EXPECT_FALSE(VThreadBase_IsInSignal());
    // The in-signal flag nests: two sets and one clear leave it set, and a second clear ends it.
    VThreadBase_SetIsInSignal(true);
    VThreadBase_SetIsInSignal(true);
    VThreadBase_SetIsInSignal(false);
    EXPECT_TRUE(VThreadBase_IsInSignal());
    VThreadBase_SetIsInSignal(false);
    EXPECT_FALSE(VThreadBase_IsInSignal());
  });
  worker.join();
  VThreadBase_SetName("main");
  EXPECT_STREQ(VThreadBase_CurName(), "main");  // the worker's name stayed its own
}

TEST(VThreadBase, KernelIdIsFetchedAgainAfterFork) {
  const uint32_t parentId = VThreadBase_GetKernelID();
  EXPECT_EQ(parentId, KernelThreadId());
  InChild([parentId] {
    // The forked child has its own kernel thread id, so a value cached before the fork must be
    // fetched again.
    EXPECT_NE(VThreadBase_GetKernelID(), parentId);
    EXPECT_EQ(VThreadBase_GetKernelID(), KernelThreadId());
  });
}

}  // namespace
