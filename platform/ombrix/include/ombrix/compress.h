// Whole-file gzip compression.
#pragma once

#include <string>

#include "ombrix/system.h"

namespace Ombrix {
namespace System {

// Gzips source into destination and then removes source. The output is
// written beside destination ("<destination>.new", created afresh after a
// stale one is removed), synced and renamed into place, so destination is
// either absent or complete. A link at source or at the partial output is
// never followed. level -1 is zlib's default level. A failure throws
// IOException naming the file; source stays and no partial output remains.
// The buffers are on the heap: this runs on small pool stacks.
void CompressFile(SystemFactory& factory, const std::string& source, const std::string& destination,
                  int level = -1);
// The same through the process's factory.
void CompressFile(const std::string& source, const std::string& destination, int level = -1);

}  // namespace System
}  // namespace Ombrix
