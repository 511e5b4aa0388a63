// A program the process tests start: it reports what it inherited, or
// exits with a given status.
//   processProbe report <file or -> [hold]
//   processProbe exit <status>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Looks for the line starting with "SigBlk:" in /proc/self/status and returns the hex mask that
// follows, skipping the seven-character prefix and any spaces or tabs. It returns "?" when no such
// line is read, for example when /proc cannot be opened.
std::string BlockedSignals() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", 7));
    }
  }
  return "?";
}

std::string Report() {
  std::ostringstream out;
  // Only descriptors 0 to 9 are reported, which covers the fd8 and fd9 the tests use. Each open
  // one is named as device:inode, the same form QuillTest::Identity builds.
  for (int fd = 0; fd < 10; ++fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0) {
      out << "fd" << fd << " " << info.st_dev << ":" << info.st_ino << "\n";
    } else {
      out << "fd" << fd << " closed\n";
    }
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  getresuid(&ruid, &euid, &suid);
  getresgid(&rgid, &egid, &sgid);
  out << "uids " << ruid << " " << euid << " " << suid << "\n";
  out << "gids " << rgid << " " << egid << " " << sgid << "\n";
  gid_t groups[64];
  // With more than 64 groups, getgroups returns -1, so the loop below prints no group numbers.
  const int count = getgroups(64, groups);
  out << "groups";
  for (int i = 0; i < count; ++i) {
    out << " " << groups[i];
  }
  out << "\n";
  char cwd[PATH_MAX] = "?";
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    strcpy(cwd, "?");
  }
  out << "pid " << getpid() << "\nppid " << getppid() << "\nsid " << getsid(0) << "\ncwd " << cwd
      << "\nsigblk " << BlockedSignals() << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  // "exit" is checked before "report", so it never writes a report. atoi turns a non-numeric
  // status into 0.
  if (argc >= 3 && strcmp(argv[1], "exit") == 0) {
    return atoi(argv[2]);
  }
  // Statuses 100, 101 and 102 separate a usage error, a short write to stdout and a failed rename.
  if (argc < 3 || strcmp(argv[1], "report") != 0) {
    return 100;
  }
  const std::string report = Report();
  if (strcmp(argv[2], "-") == 0) {
    if (write(STDOUT_FILENO, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
      return 101;
    }
  } else {
    // Written aside and renamed, so a reader never sees half a report.
    const std::string partial = std::string(argv[2]) + ".partial";
    std::ofstream(partial) << report;
    if (rename(partial.c_str(), argv[2]) != 0) {
      return 102;
    }
  }
  // "hold" keeps the probe alive in pause until a signal ends it, so a test can check the daemon's
  // lock and then send SIGTERM.
  if (argc >= 4 && strcmp(argv[3], "hold") == 0) {
    for (;;) {
      pause();
    }
  }
  return 0;
}
