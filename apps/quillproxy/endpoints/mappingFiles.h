// Reading map files: one Mapping per mapping line; bad lines are logged and
// skipped.
#pragma once

#include <string>
#include <vector>

#include "apps/quillproxy/endpoints/mapping.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/system.h"

namespace QuillProxy {

using MappingList = std::vector<Ombrix::Ref<Mapping>>;

// Appends the file's mappings in line order. A file that cannot be opened or
// read throws.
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
