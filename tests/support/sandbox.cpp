/*
 * Runs the program in a forked child. Start prepares every string and address in the parent, then
 * forks. The child redirects its output, takes its own process group and unshares the mount and
 * network namespaces. It then mounts the test's folders over the daemon's, raises loopback and
 * execs the program. A failing step in the child ends it with status 127 and a line in its stderr
 * file; the parent polls for the exit and kills the whole group when the Sandbox goes.
 */
#include "tests/support/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace QuillTest {
namespace {

// Uses raw write calls and leaves through _exit, so nothing inherited from the parent, such as
// stdio buffers or atexit handlers, runs in the child.
[[noreturn]] void ChildFail(const char* step) {
  // Only async-signal-safe calls after fork.
  const char prefix[] = "sandbox: ";
  (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!write(STDERR_FILENO, step, strlen(step));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(127);
}

// tmpfs over parent, an empty mount point in it, and the host folder on top.
void MountBacked(const char* parent, const char* mountPoint, const char* hostFolder) {
  // The tmpfs hides the host's contents of parent and gives an empty, writable place for the mount
  // point, so mkdir must follow it and the host need not have that folder.
  if (mount("tmpfs", parent, "tmpfs", 0, "mode=0755") != 0) ChildFail(parent);
  if (mkdir(mountPoint, 0755) != 0) ChildFail(mountPoint);
  if (mount(hostFolder, mountPoint, nullptr, MS_BIND, nullptr) != 0) ChildFail(hostFolder);
}

}  // namespace

void BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ChildFail("socket");
  struct ifreq request {};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) ChildFail("SIOCGIFFLAGS");
  // The flags are read first and IFF_UP is added, so every other flag stays as it was.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) ChildFail("SIOCSIFFLAGS");
  close(fd);
}

bool CanUseNamespaces() {
  // Probes in a throwaway child, so this process keeps its namespaces; a failed fork or any
  // nonzero exit reads as false.
  pid_t pid = fork();
  if (pid == 0) {
    _exit(geteuid() == 0 && unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void ServeTestCertificate(const std::string& folder, const std::string& pnid) {
  const std::string command = std::string(QUILL_SOURCE_DIR) + "/scripts/make-example-certificate.sh '" + folder +
                              "' '" + pnid + "' >/dev/null";
  // The script's output is discarded; TESSARD_DIR is set only after the script succeeds, replacing
  // any earlier value.
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("Cannot make a test certificate in " + folder);
  }
  ::setenv("TESSARD_DIR", folder.c_str(), 1);
}

bool StrictTests() {
  const char* ci = std::getenv("CI");
  const char* strict = std::getenv("QUILL_STRICT_TESTS");
  return (ci != nullptr && std::string_view(ci) == "true") || (strict != nullptr && std::string_view(strict) == "1");
}

Sandbox::Sandbox() {
  std::filesystem::create_directories(RunDir());
  std::filesystem::create_directories(LogDir());
}

Sandbox::~Sandbox() {
  if (mPid > 0) {
    // The whole group: programs a script started in the background go too.
    if (kill(-mPid, SIGKILL) != 0) {
      // When no process group with that id exists, the program itself is still killed.
      kill(mPid, SIGKILL);
    }
    waitpid(mPid, nullptr, 0);
  }
  if (mLogsInMemory) {
    umount2(LogDir().c_str(), MNT_DETACH);
  }
}

void Sandbox::KeepLogsInMemory(int mebibytes) {
  // A private namespace: the mount never shows on the host, and goes with
  // this process should it end early.
  static const int privateSpace = [] {
    // Runs once per process as a static initializer, so the first call's result, 0 or its errno,
    // decides every later call to KeepLogsInMemory.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return errno;
    }
    return 0;
  }();
  if (privateSpace != 0) {
    throw std::runtime_error(std::string("private mount namespace: ") + strerror(privateSpace));
  }
  const std::string options = "mode=0755,size=" + std::to_string(mebibytes) + "m";
  // For 64 the options read "mode=0755,size=64m". The child's unshare in Start copies this mount
  // table, so its bind of LogDir picks up this tmpfs; the call must therefore come before Start.
  if (mount("tmpfs", LogDir().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    throw std::runtime_error("tmpfs on " + LogDir() + ": " + strerror(errno));
  }
  mLogsInMemory = true;
}

void InNetworkOf(pid_t pid, const std::function<void()>& work) {
  std::exception_ptr failure;
  // setns changes only the calling thread's network namespace, so a separate thread joins it and
  // ends with work, leaving the caller's namespace as it was. The lambda's references stay valid
  // because join comes first.
  std::thread runner([&] {
    try {
      const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
      const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) {
        throw std::runtime_error("open " + path + ": " + strerror(errno));
      }
      const int joined = setns(ns, CLONE_NEWNET);
      // Saved before close, which may overwrite errno.
      const int error = errno;
      close(ns);
      if (joined != 0) {
        throw std::runtime_error("setns " + path + ": " + strerror(error));
      }
      work();
    } catch (...) {
      // The failure is carried out of the thread and rethrown on the caller's thread.
      failure = std::current_exception();
    }
  });
  runner.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void Sandbox::UseHostsFile(const std::string& content) {
  mHostsFile = mRoot.Write("hosts", content);
}

void Sandbox::HoldTcpPort(const std::string& address, int port) { mHeldPorts.emplace_back(address, port); }

void Sandbox::Start(const std::vector<std::string>& argv) {
  // Everything the child needs is prepared before fork.
  std::vector<sockaddr_in> heldAddresses;
  for (const auto& [address, port] : mHeldPorts) {
    sockaddr_in held{};
    held.sin_family = AF_INET;
    held.sin_port = htons(static_cast<uint16_t>(port));
    // A bad address throws here, in the parent, rather than failing in the child after fork.
    if (inet_pton(AF_INET, address.c_str(), &held.sin_addr) != 1) {
      throw std::runtime_error("Not an IPv4 literal: " + address);
    }
    heldAddresses.push_back(held);
  }
  // Members and paths are copied into locals now, because after fork the child should not
  // allocate, and building strings does. arguments points into argv's strings, which the child's
  // copy of memory keeps alive until execv.
  const std::string hostsFile = mHostsFile;
  std::vector<char*> arguments;
  for (const std::string& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  const std::string runDir = RunDir();
  const std::string logDir = LogDir();
  const std::string stdoutPath = mRoot.File("stdout");
  const std::string stderrPath = mRoot.File("stderr");

  mPid = fork();
  if (mPid < 0) {
    throw std::runtime_error(std::string("fork: ") + strerror(errno));
  }
  if (mPid > 0) {
    setpgid(mPid, mPid);  // also here, so no kill can come before the child's own
    return;
  }
  // The output files are truncated on each Start; until dup2 succeeds, ChildFail still writes to
  // the parent's stderr.
  int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
    ChildFail("redirect");
  }
  // A group of its own, so the sandbox can end everything the program starts.
  if (setpgid(0, 0) != 0) ChildFail("setpgid");
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ChildFail("unshare");
  // Marking every mount private keeps the child's mounts from showing on the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ChildFail("private /");
  MountBacked("/run", "/run/korvan", runDir.c_str());
  MountBacked("/var/log", "/var/log/korvan", logDir.c_str());
  BringLoopbackUp();
  if (!hostsFile.empty() && mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    ChildFail("hosts file");
  }
  for (const sockaddr_in& held : heldAddresses) {
    // No close-on-exec: the program keeps the port taken.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&held), sizeof held) != 0 || listen(fd, 1) != 0) {
      ChildFail("held port");
    }
  }
  // The signals a test sends must reach the program's own handlers.
  sigset_t none;
  sigemptyset(&none);
  // The mask is inherited across fork and execv, so a signal blocked in the test's thread would
  // otherwise stay blocked in the program.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(arguments[0], arguments.data());
  ChildFail("execv");
}

void Sandbox::Signal(int signalNumber) const {
  if (mPid > 0) {
    kill(mPid, signalNumber);
  }
}

std::optional<int> Sandbox::WaitForExit(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (mPid > 0) {
    int status = 0;
    pid_t done = waitpid(mPid, &status, WNOHANG);
    if (done == mPid) {
      mPid = -1;
      // A death by signal maps to 128 plus the signal number; SIGKILL, which is 9, gives 137. mPid
      // becomes -1, so a later call returns nullopt and the destructor kills nothing.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool Sandbox::WaitForText(const std::string& path, const std::string& text,
                          std::chrono::seconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace QuillTest
