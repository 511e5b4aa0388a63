// Daemonising, child programs, the clean child state and thread identity
// changes, all with real processes.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostinfo.h"
#include "hostinfoInt.h"
#include "id.h"
#include "processTestSupport.h"
#include "tests/support/testSupport.h"

namespace {

using QuillTest::Args;
using QuillTest::Identity;
using QuillTest::InChild;
using QuillTest::ParseReport;

// Polls condition every 10 ms. It returns true as soon as condition holds, and false once
// QuillTest::kPatience has passed without it holding.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + QuillTest::kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Gone or a zombie nobody reaps: either way it no longer runs.
bool ProcessEnded(pid_t pid) {
  // A failed read of the first three fields of /proc/<pid>/stat means the process no longer
  // exists.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return !(stat >> pidText >> name >> state) || state == "Z";
}

// Opens a new file description and tries a non-blocking exclusive flock on it. This reports true
// only when the attempt fails with EWOULDBLOCK, meaning some other description holds the lock,
// even one in this process. A file that cannot be opened gives false.
bool IsLockedElsewhere(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}


TEST(HostinfoDaemonize, DaemonWritesItsPidHoldsTheLockAndAnswersSigterm) {
  QuillTest::TempDir dir;
  const std::string pidPath = dir.File("probe.pid");
  const std::string reportPath = dir.File("report");
  std::vector<std::string> words{"processProbe", "report", reportPath, "hold"};
  std::vector<char*> args = Args(words);

  // HOSTINFO_DAEMONIZE_LOCKPID makes the pid file locked while the daemon runs. "hold" keeps the
  // probe from exiting, so the lock stays held until the SIGTERM below.
  ASSERT_TRUE(Hostinfo_Daemonize(PROCESS_PROBE, args.data(), HOSTINFO_DAEMONIZE_LOCKPID,
                                 pidPath.c_str(), nullptr, 0));
  ASSERT_TRUE(WaitFor([&] { return FileExists(reportPath); }));
  const auto report = ParseReport(QuillTest::ReadFile(reportPath));
  const std::string pidText = QuillTest::ReadFile(pidPath);
  const pid_t daemon = static_cast<pid_t>(std::stol(pidText));
  // The pid file holds the pid plus a newline, and it must match the probe's own pid. That shows
  // the pid recorded belongs to the process that ran the program.
  EXPECT_EQ(pidText, report.at("pid") + "\n");
  // A new session whose leader has gone: the daemon can never take a terminal.
  EXPECT_NE(report.at("sid"), std::to_string(getsid(0)));
  EXPECT_NE(report.at("sid"), report.at("pid"));
  EXPECT_NE(report.at("ppid"), std::to_string(getpid()));
  // The daemon's working directory is the root and no signal is blocked. Its stdin, stdout and
  // stderr are /dev/null, compared by device:inode.
  EXPECT_EQ(report.at("cwd"), "/");
  EXPECT_EQ(report.at("sigblk"), "0000000000000000");
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (const char* fd : {"fd0", "fd1", "fd2"}) {
    EXPECT_EQ(report.at(fd), Identity(devNull)) << fd;
  }
  close(devNull);

  // The lock outlives the starting process's descriptor, so a second start
  // is refused while the daemon runs.
  EXPECT_TRUE(IsLockedElsewhere(pidPath));
  std::vector<std::string> secondWords{"processProbe", "exit", "0"};
  std::vector<char*> secondArgs = Args(secondWords);
  // errno is cleared so that EWOULDBLOCK below can only come from this refused start.
  errno = 0;
  EXPECT_FALSE(Hostinfo_Daemonize(PROCESS_PROBE, secondArgs.data(), HOSTINFO_DAEMONIZE_LOCKPID,
                                  pidPath.c_str(), nullptr, 0));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(QuillTest::ReadFile(pidPath), pidText);  // left to the running daemon

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(daemon); }));
  // Once the daemon has ended, nothing holds the pid file lock.
  EXPECT_TRUE(WaitFor([&] { return !IsLockedElsewhere(pidPath); }));
}

TEST(HostinfoDaemonize, MissingProgramReportsItsErrorAndRemovesThePidFile) {
  QuillTest::TempDir dir;
  const std::string pidPath = dir.File("missing.pid");
  std::vector<std::string> words{"missing"};
  std::vector<char*> args = Args(words);
  errno = 0;
  // With flags 0 no lock is taken. The exec failure's errno reaches the caller and no pid file is
  // left behind.
  EXPECT_FALSE(Hostinfo_Daemonize(dir.File("no-such-program").c_str(), args.data(), 0,
                                  pidPath.c_str(), nullptr, 0));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(FileExists(pidPath));
}

TEST(HostinfoDaemonize, PidFileLockedElsewhereRefusesToStart) {
  QuillTest::TempDir dir;
  const std::string pidPath = dir.Write("busy.pid", "12345\n");
  // This holder's exclusive flock is what makes the pid file busy for Hostinfo_Daemonize.
  const int holder = open(pidPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const std::string reportPath = dir.File("report");
  std::vector<std::string> words{"processProbe", "report", reportPath};
  std::vector<char*> args = Args(words);
  errno = 0;
  EXPECT_FALSE(Hostinfo_Daemonize(PROCESS_PROBE, args.data(), HOSTINFO_DAEMONIZE_LOCKPID,
                                  pidPath.c_str(), nullptr, 0));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(QuillTest::ReadFile(pidPath), "12345\n");
  close(holder);
  // Gives a probe that had been started time to write its report before the check that none
  // exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(FileExists(reportPath));  // nothing was started
}

TEST(HostinfoExecute, WaitStatusesAndFailures) {
  std::vector<std::string> words{"processProbe", "exit", "3"};
  std::vector<char*> args = Args(words);
  // With wait true the raw wait status comes back: exit status 3 sits in the high byte, 3 << 8 =
  // 0x300.
  EXPECT_EQ(Hostinfo_Execute(PROCESS_PROBE, args.data(), true, nullptr, 0), 0x300);
  std::vector<std::string> missing{"no-such-program-anywhere"};
  std::vector<char*> missingArgs = Args(missing);
  // A program that cannot be run is expected to give exit status 127, that is 127 << 8 = 0x7f00 as
  // a wait status.
  EXPECT_EQ(Hostinfo_Execute("no-such-program-anywhere", missingArgs.data(), true, nullptr, 0),
            127 << 8);
  // A null path returns 1, not a wait status.
  EXPECT_EQ(Hostinfo_Execute(nullptr, args.data(), true, nullptr, 0), 1);

  // Runs in a forked child so that wait and the SIGCHLD change stay out of the test runner.
  InChild([&] {
    // With wait false the call returns 0 and leaves the child for the caller, which reaps it with
    // wait below.
    EXPECT_EQ(Hostinfo_Execute(PROCESS_PROBE, args.data(), false, nullptr, 0), 0);
    int status = 0;
    EXPECT_GT(wait(&status), 0);
    EXPECT_EQ(status, 0x300);
    // With SIGCHLD ignored the child is reaped by the kernel: that is not
    // a clean exit.
    signal(SIGCHLD, SIG_IGN);
    errno = 0;
    EXPECT_EQ(Hostinfo_Execute(PROCESS_PROBE, args.data(), true, nullptr, 0), -1);
    EXPECT_EQ(errno, ECHILD);
  });
}

TEST(HostinfoExecute, ChildKeepsOnlyTheListedDescriptors) {
  QuillTest::TempDir dir;
  InChild([&] {
    // Opened without O_CLOEXEC, so only Hostinfo_Execute's own closing can keep descriptor 9 out
    // of the probe.
    const int kept = open(dir.Write("kept", "").c_str(), O_RDONLY);
    const int dropped = open(dir.Write("dropped", "").c_str(), O_RDONLY);
    ASSERT_EQ(dup2(kept, 8), 8);
    ASSERT_EQ(dup2(dropped, 9), 9);
    const std::string reportPath = dir.File("report");
    std::vector<std::string> words{"processProbe", "report", reportPath};
    std::vector<char*> args = Args(words);
    const int keep[] = {8};
    ASSERT_EQ(Hostinfo_Execute(PROCESS_PROBE, args.data(), true, keep, 1), 0);
    const auto report = ParseReport(QuillTest::ReadFile(reportPath));
    EXPECT_EQ(report.at("fd8"), Identity(kept));
    EXPECT_EQ(report.at("fd9"), "closed");
  });
}

// Opens descriptors 3 to 12, runs the closer keeping 5 and 9, and checks.
void ExpectClosesAllButKept(const std::function<void(const int*, size_t)>& closer) {
  InChild([&] {
    // Every descriptor from 3 to 12 is a copy of stdin, so all are open before the closer runs.
    // The keep list is unsorted on purpose.
    for (int fd = 3; fd <= 12; ++fd) {
      ASSERT_EQ(dup2(STDIN_FILENO, fd), fd);
    }
    const int keep[] = {9, 5};
    closer(keep, 2);
    for (int fd = 3; fd <= 12; ++fd) {
      EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, fd == 5 || fd == 9) << fd;
    }
    // Descriptors below 3 must survive the closers; stderr is checked here.
    EXPECT_GE(fcntl(STDERR_FILENO, F_GETFD), 0);
  });
}

TEST(HostinfoResetProcessState, EveryWayOfClosingKeepsTheSameDescriptors) {
  // All three closers get the same setup and must leave exactly 5 and 9 open among 3 to 12.
  ExpectClosesAllButKept([](const int* keep, size_t count) {
    EXPECT_TRUE(HostinfoCloseByRange(keep, count));
  });
  ExpectClosesAllButKept([](const int* keep, size_t count) {
    EXPECT_TRUE(HostinfoCloseByWalk(keep, count));
  });
  // HostinfoCloseUpToLimit already matches the callback signature, so it is passed as is. The
  // other two are wrapped so their bool results are checked.
  ExpectClosesAllButKept(HostinfoCloseUpToLimit);
}

TEST(HostinfoResetProcessState, ClearsTimersAndHandlersAndRaisesTheAddressLimit) {
  InChild([] {
    signal(SIGUSR1, [](int) {});
    signal(SIGPIPE, SIG_IGN);
    itimerval timer{};
    timer.it_value.tv_sec = 100;
    setitimer(ITIMER_REAL, &timer, nullptr);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // The soft limit is lowered to 1 << 40 only when the hard limit is infinite. Otherwise the
    // soft limit is left as found.
    if (limit.rlim_max == RLIM_INFINITY) {
      limit.rlim_cur = 1ULL << 40;
      setrlimit(RLIMIT_AS, &limit);
    }

    Hostinfo_ResetProcessState(nullptr, 0);

    for (int signalNumber : {SIGUSR1, SIGPIPE}) {
      struct sigaction action {};
      sigaction(signalNumber, nullptr, &action);
      EXPECT_EQ(action.sa_handler, SIG_DFL) << signalNumber;
    }
    getitimer(ITIMER_REAL, &timer);
    // The timer was set to 100 s, so a zero remainder means the reset cleared it.
    EXPECT_EQ(timer.it_value.tv_sec, 0);
    getrlimit(RLIMIT_AS, &limit);
    // The soft address limit must be raised to the hard one. In the infinite case, 1 << 40 goes
    // back to RLIM_INFINITY.
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  });
}

TEST(HostinfoResetProcessState, GoesOnWhenTheIoPrivilegeCallIsRefused) {
#if defined(SYS_iopl)
  InChild([] {
    // A filter as container runtimes install: the call fails with EPERM.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_iopl, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter), 0);
    // Confirms the filter is in force before the reset runs.
    ASSERT_NE(syscall(SYS_iopl, 0), 0);
    Hostinfo_ResetProcessState(nullptr, 0);
    std::vector<std::string> words{"processProbe", "exit", "4"};
    std::vector<char*> args = Args(words);
    // The probe still runs and exits with 4, wait status 0x400, so the refused call did not stop
    // the reset.
    EXPECT_EQ(Hostinfo_Execute(PROCESS_PROBE, args.data(), true, nullptr, 0), 0x400);
  });
#else
  GTEST_SKIP() << "no I/O privilege level on this architecture";
#endif
}

TEST(Id, SuperUserBracketsAndThreadLocalChanges) {
  // Only root can set and later give up the 0 and 65534 ids used below.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  InChild([] {
    // A result of static_cast<uid_t>(-1) means no change was made because the effective uid was
    // already 0. Passing it to Id_EndSuperUser leaves the ids as they are.
    EXPECT_EQ(Id_BeginSuperUser(), static_cast<uid_t>(-1));  // already root
    Id_EndSuperUser(static_cast<uid_t>(-1));
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_FALSE(Id_IsSetUGid());

    // Another thread drops its effective user; this one stays root.
    std::thread other([] {
      // The real uid is left alone (-1) and only the effective uid becomes 65534. Root is still
      // kept elsewhere, so Id_BeginSuperUser can return to 0 and hands back 65534 for
      // Id_EndSuperUser to restore.
      ASSERT_EQ(Id_SetREUid(static_cast<uid_t>(-1), 65534), 0);
      EXPECT_EQ(geteuid(), 65534u);
      EXPECT_TRUE(Id_IsSetUGid());
      EXPECT_EQ(Id_BeginSuperUser(), 65534u);
      EXPECT_EQ(geteuid(), 0u);
      Id_EndSuperUser(65534);
      EXPECT_EQ(geteuid(), 65534u);
    });
    other.join();
    EXPECT_EQ(geteuid(), 0u);

    // The groups are changed while still root, because after the uid drops the group calls lose
    // that power.
    ASSERT_EQ(Id_SetRESGid(65534, 65534, 65534), 0);
    ASSERT_EQ(Id_SetREGid(static_cast<gid_t>(-1), 65534), 0);
    EXPECT_EQ(getegid(), 65534u);
    // Only the effective uid drops; the real and saved uids stay 0.
    ASSERT_EQ(Id_SetRESUid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1)), 0);
    EXPECT_TRUE(Id_IsSetUGid());
    ASSERT_EQ(Id_SetUid(0), 0);  // the saved id still allows it
    ASSERT_EQ(Id_SetUid(65534), 0);
    EXPECT_EQ(getuid(), 65534u);
    EXPECT_NE(Id_SetUid(0), 0);  // all three are gone now
    EXPECT_EQ(errno, EPERM);
    // The group ids are all 65534 and the process is no longer root, so gid 0 is refused as well.
    EXPECT_NE(Id_SetGid(0), 0);
  });
}

}  // namespace
