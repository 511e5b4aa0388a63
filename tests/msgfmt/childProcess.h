// Runs a piece of a test in a forked child, for start-up code that works
// once per process, and brings back its exit code and log lines.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ombrix/logging.h"

namespace QuillTest {

struct ChildResult {
  int exitCode = -1;  // -1 when the child did not exit by itself
  int signal = 0;
  std::vector<std::string> lines;  // "<level>|<message>"
  std::string output;              // everything the child wrote to stderr
};

// Writes each record as one "<level>|<message>" line.
class FdSink final : public Ombrix::Logging::LogSink {
public:
  explicit FdSink(int fd) : mFd(fd) {}
  void Write(const Ombrix::Logging::LogRecord& record) override {
    std::string line = std::to_string(record.level) + "|" + std::string(record.message) + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t written = ::write(mFd, line.data() + done, line.size() - done);
      if (written <= 0) {
        return;
      }
      done += size_t(written);
    }
  }

private:
  int mFd;
};

inline std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, size_t(got));
  }
  return text;
}

// body runs in the child with every log level on; returning exits with 0.
inline ChildResult RunInChild(const std::function<void()>& body) {
  ChildResult result;
  int logPipe[2];
  int errPipe[2];
  if (::pipe(logPipe) != 0 || ::pipe(errPipe) != 0) {
    return result;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(logPipe[0]);
    ::close(errPipe[0]);
    ::dup2(errPipe[1], STDERR_FILENO);
    Ombrix::Logging::SetLogSink(std::make_shared<FdSink>(logPipe[1]));
    Ombrix::Logging::sDefaultLogger->SetLevel(Ombrix::Logging::kTrivia);
    body();
    ::_exit(0);
  }
  ::close(logPipe[1]);
  ::close(errPipe[1]);
  // The child's stderr stays small; read the log first, then stderr.
  std::string log = ReadAll(logPipe[0]);
  result.output = ReadAll(errPipe[0]);
  ::close(logPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child) {
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
  }
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    result.lines.push_back(log.substr(start, end - start));
  }
  return result;
}

}  // namespace QuillTest
