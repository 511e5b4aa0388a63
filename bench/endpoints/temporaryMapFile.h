// A map file of generated lines in a temporary file, removed with the object.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace QuillBench {

class TemporaryMapFile {
public:
  // line(i) is the text of line i, its line feed included.
  TemporaryMapFile(int lines, const std::function<std::string(int)>& line) {
    char pattern[] = "/tmp/endpoints-bench.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
      std::perror("mkstemp");
      std::exit(1);
    }
    close(fd);
    mPath = pattern;
    std::ofstream out(mPath);
    for (int i = 0; i < lines; ++i) {
      out << line(i);
    }
  }
  ~TemporaryMapFile() { std::remove(mPath.c_str()); }
  TemporaryMapFile(const TemporaryMapFile&) = delete;
  TemporaryMapFile& operator=(const TemporaryMapFile&) = delete;

  const std::string& Path() const { return mPath; }

private:
  std::string mPath;
};

}  // namespace QuillBench
