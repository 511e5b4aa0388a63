// The dictionary loader over arbitrary feature files.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "msgList.h"
#include "ombrix/dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id in the name keeps parallel fuzzing processes from sharing one file; being
  // static, the path is built once per process.
  static const std::string path = "/tmp/dictionaryFuzzer." + std::to_string(::getpid()) + ".cfg";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return 0;
  }
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  Dictionary* dict = Dictionary_Create();
  MsgList* errors = nullptr;
  bool loaded = Dictionary_LoadEx(dict, path.c_str(), &errors);
  ::unlink(path.c_str());
  // A load must report success exactly when it produced no message list; any mismatch aborts, so
  // the fuzzer records the input.
  if (loaded == (errors != nullptr)) {
    std::abort();
  }
  char* english = MsgList_ToEnglishString(errors);
  std::free(english);
  MsgList_Free(errors);
  char* value = Dict_GetString(dict, nullptr, "name");
  std::free(value);
  Dictionary_Free(dict);
  return 0;
}
