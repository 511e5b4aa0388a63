// Runs a program in a private mount and network namespace, with the daemon's
// fixed folders (/var/run/korvan, /var/log/korvan) backed by temporary ones
// that the test reads, and only loopback up. Needs root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testSupport.h"

namespace QuillTest {

// Whether this process may create mount and network namespaces.
bool CanUseNamespaces();

// In a child process with its own network namespace: sets "lo" up, or ends
// the child with status 127.
void BringLoopbackUp();

// Runs work on a thread that joined the network namespace of process pid
// (where a sandboxed daemon's loopback addresses are), and waits for it;
// threads that work starts stay in that namespace. Throws when the namespace
// cannot be joined, and passes on what work throws.
void InNetworkOf(pid_t pid, const std::function<void()>& work);

// Fills folder with what the certificate daemon stand-in serves (a fresh
// machine certificate and key, the PNID, the trusted root) and points
// TESSARD_DIR at it, for the programs started from now on.
void ServeTestCertificate(const std::string& folder, const std::string& pnid = "quillproxy.test");

// Whether a test that cannot run here must fail instead of skipping: set by
// CI=true or QUILL_STRICT_TESTS=1, so a run cannot pass by skipping.
bool StrictTests();

}  // namespace QuillTest

// First statement of a test that needs root and namespaces: skips it where
// they are missing, or fails it in a strict run.
#define QUILL_REQUIRE_NAMESPACES()                                          \
  do {                                                                      \
    if (!::QuillTest::CanUseNamespaces()) {                                 \
      if (::QuillTest::StrictTests()) {                                     \
        FAIL() << "needs root and namespaces, and this run is strict";      \
      }                                                                     \
      GTEST_SKIP() << "needs root and namespaces";                          \
    }                                                                       \
  } while (false)

namespace QuillTest {

class Sandbox {
public:
  Sandbox();
  ~Sandbox();  // kills a program still running, and what it started

  // Before Start: the program sees a hosts file with this content as
  // /etc/hosts.
  void UseHostsFile(const std::string& content);
  // Before Start: a listening socket on address:port (an IPv4 literal) is
  // made in the namespace and left open in the program, so the port is taken
  // for as long as it runs.
  void HoldTcpPort(const std::string& address, int port);
  // Before Start: what the program sees as /var/log/korvan is a tmpfs of
  // that many MiB, so the free space it measures there does not depend on
  // the host's disk. Moves this process into a private mount namespace.
  void KeepLogsInMemory(int mebibytes);

  // Starts argv[0] with the arguments; standard output and error go to files.
  void Start(const std::vector<std::string>& argv);
  pid_t Pid() const { return mPid; }
  void Signal(int signalNumber) const;
  // The exit status, or nothing when the program still ran after timeout.
  std::optional<int> WaitForExit(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Waits until the file exists and contains text; false after timeout.
  bool WaitForText(const std::string& path, const std::string& text,
                   std::chrono::seconds timeout = std::chrono::seconds(30)) const;

  // Host paths of what the program saw as /var/run/korvan and /var/log/korvan.
  std::string RunDir() const { return mRoot.Path() + "/run"; }
  std::string LogDir() const { return mRoot.Path() + "/log"; }
  std::string Stdout() const { return ReadFile(mRoot.File("stdout")); }
  std::string Stderr() const { return ReadFile(mRoot.File("stderr")); }
  const TempDir& Files() const { return mFiles; }

private:
  TempDir mRoot;   // the folders mounted into the namespace, and the output
  TempDir mFiles;  // the test's own inputs
  std::string mHostsFile;  // empty: the host's
  std::vector<std::pair<std::string, int>> mHeldPorts;
  bool mLogsInMemory = false;  // a tmpfs is mounted on LogDir()
  pid_t mPid = -1;
};

}  // namespace QuillTest
