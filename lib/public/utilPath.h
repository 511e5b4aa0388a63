// File-name expansion and canonical paths.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new string with a leading "~" or "~user" replaced by the home directory
// (gHomeDirOverride first) and each "$NAME" by the variable's value ("PID"
// and "USER" have defaults, other unset names become empty); null when the
// name has over 100 parts.
char* Util_ExpandString(const char* fileName);
// The canonical form through realpath, or null.
char* Util_GetCanonicalPath(const char* path);
bool Util_CanonicalPathsIdentical(const char* path1, const char* path2);

#ifdef __cplusplus
}
#endif
