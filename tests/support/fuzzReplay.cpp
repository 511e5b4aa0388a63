// Runs a fuzz target once over every file of its seed folders, for builds
// without libFuzzer: what a fuzzer once found stays checked by every test
// run. A target that finds a fault aborts, which fails the test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i], error)) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
    if (error) {
      std::fprintf(stderr, "cannot read the seed folder %s: %s\n", argv[i], error.message().c_str());
      return 1;
    }
    for (const auto& file : files) {
      std::FILE* in = std::fopen(file.c_str(), "rb");
      if (in == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", file.c_str());
        return 1;
      }
      std::string input;
      char chunk[4096];
      for (size_t count; (count = std::fread(chunk, 1, sizeof(chunk), in)) > 0;) {
        input.append(chunk, count);
      }
      const bool failed = std::ferror(in) != 0;
      std::fclose(in);
      if (failed) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      std::fprintf(stderr, "replaying %s\n", file.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu seeds\n", replayed);
  return replayed == 0 ? 1 : 0;
}
