// Reading map files: one Mapping per mapping line; bad lines are logged and
// skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/quillproxy/endpoints/mapping.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/system.h"

namespace QuillProxy {

using MappingList = std::vector<Ombrix::Ref<Mapping>>;

// The most the daemon reads of a map file: far above any real map, and a
// bound on what a file planted there can make the serial queue read. The
// daemon's own saved configuration has its own, larger bound.
inline constexpr uint64_t kMaxMapFolderFileBytes = uint64_t{64} << 20;

// Opens a file of the map folders for reading: only a regular file (a link
// to one is followed), never waiting on a FIFO, and its reader throws rather
// than go past kMaxMapFolderFileBytes. Throws IOException naming the file.
Ombrix::Ref<Ombrix::System::Reader> OpenMapFolderFile(const std::string& path,
                                                      Ombrix::System::SystemFactory& factory);

// The whole of such a file; throws as OpenMapFolderFile and its reader do.
std::string ReadMapFolderFile(const std::string& path, Ombrix::System::SystemFactory& factory);

// Appends the file's mappings in line order. A file that cannot be opened or
// read, is not a regular file or is larger than kMaxMapFolderFileBytes
// throws.
void ParseMappingFile(const std::string& path, MappingList& mappings,
                      const Ombrix::Logging::Logger& logger,
                      Ombrix::System::SystemFactory& factory);

// Appends the mappings of the directory's ".conf" files in name order, then
// those of the default map file, so the directory's lines come first. A
// directory entry with the default file's name is not read. Only a failure
// on the default file throws.
void ParseMappingDirectory(const std::string& defaultMapFile, const std::string& directory,
                           MappingList& mappings, const Ombrix::Logging::Logger& logger,
                           Ombrix::System::SystemFactory& factory);

}  // namespace QuillProxy
