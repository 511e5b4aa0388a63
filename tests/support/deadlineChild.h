// Runs a piece of a test in a forked child with a deadline, for calls whose
// fault is to hang, spin or return too early.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace QuillTest {

struct ChildOutcome {
  bool ended = false;  // false: still running at the deadline, then killed
  int exitCode = -1;   // when it exited by itself
};

// body runs in the child; its return value is the child's exit code.
inline ChildOutcome RunChildFor(const std::function<int()>& body,
                                std::chrono::milliseconds deadline) {
  ChildOutcome outcome;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    return outcome;
  }
  if (child == 0) {
    ::_exit(body());
  }
  const auto giveUp = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(child, &status, WNOHANG);
    if (reaped == child) {
      outcome.ended = true;
      outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return outcome;
    }
    if (reaped < 0 || std::chrono::steady_clock::now() >= giveUp) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return outcome;
}

}  // namespace QuillTest
