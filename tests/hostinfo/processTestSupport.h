// Running test code in a forked child, and reading the probe's reports.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace QuillTest {

// Runs body in a forked child, whose expectations print there and whose
// failure fails the caller. Identity, signal and descriptor changes stay in
// the child.
inline void InChild(const std::function<void()>& body) {
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// The probe's "key value" lines.
inline std::map<std::string, std::string> ParseReport(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    fields[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return fields;
}

// A null-terminated argument list pointing into words.
inline std::vector<char*> Args(std::vector<std::string>& words) {
  std::vector<char*> args;
  for (std::string& word : words) {
    args.push_back(&word[0]);
  }
  args.push_back(nullptr);
  return args;
}

// How the probe names an open descriptor.
inline std::string Identity(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return "closed";
  }
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

}  // namespace QuillTest
