// The daemon exports the utility library by name, for the core library to
// bind to at run time.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Names of the defined symbols in an ELF64 file's dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  // One read: the sanitizer build's binary is hundreds of megabytes, too
  // slow to take a character at a time under instrumentation.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<char> image(file ? static_cast<size_t>(file.tellg()) : 0);
  file.seekg(0);
  file.read(image.data(), static_cast<std::streamsize>(image.size()));
  if (!file) {
    image.clear();
  }
  std::set<std::string> names;
  Elf64_Ehdr header;
  if (image.size() < sizeof header) {
    return names;
  }
  std::memcpy(&header, image.data(), sizeof header);
  auto section = [&](size_t index) {
    Elf64_Shdr entry;
    std::memcpy(&entry, image.data() + header.e_shoff + index * header.e_shentsize, sizeof entry);
    return entry;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) {
      continue;
    }
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size;
         offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + symbols.sh_offset + offset, sizeof symbol);
      if (symbol.st_shndx != SHN_UNDEF) {
        names.insert(image.data() + strings.sh_offset + symbol.st_name);
      }
    }
  }
  return names;
}

TEST(ExportsTest, TheDaemonExportsTheUtilityLibrary) {
  const std::set<std::string> exported = DefinedDynamicSymbols(QUILLPROXY_BINARY);
  ASSERT_FALSE(exported.empty()) << QUILLPROXY_BINARY;
  for (const char* name :
       {"UtilSafeMalloc1", "UtilSafeStrdup0", "Util_ConstTimeStrDiff", "gHomeDirOverride",
        "DynBuf_Append", "DynArray_SetCount", "DimArray_GetAvailableEntry", "HashTable_Alloc",
        "HashTable_AllocOnce", "BinHeap_Push", "BitVector_NextBit64", "Bitmap_Set",
        "CpuSet_FromString", "Hostinfo_SystemTimerNS", "Escape_Undo", "Base64_Decode",
        "Crc32_Compute", "crc32InstructionSupported", "crc6_update", "StrUtil_CapacityToBytes",
        "URI_ParseURL", "StdIO_ReadNextLine", "Hostinfo_Daemonize", "Id_BeginSuperUser",
        "SpawnProc_Spawn", "VThreadBase_CurName", "hostinfoCachedOSName", "detailedDataFields"}) {
    EXPECT_EQ(exported.count(name), 1u) << name;
  }
}

}  // namespace
