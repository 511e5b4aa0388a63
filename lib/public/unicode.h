// Start-up of the code-set layer.
#pragma once

#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prepares code-set conversion, checks that the process's code set is one
// the library knows, and replaces *argv and *envp (either reference may be
// null) by fresh UTF-8 copies; the old vectors are left as they are. Once
// per process: later calls return at once. Failures end the process.
void Unicode_Init(int argc, char*** argv, char*** envp);
// The same with the converter-data folder (null: the built-in one).
void Unicode_InitEx(int argc, char*** argv, char*** envp, const char* icuDataDir);
// For UTF-16LE vectors: wargv has argc + 1 entries, wenvp ends with a null
// entry; the converted vectors go to *argv and *envp, which must be given.
void Unicode_InitW(int argc, utf16_t** wargv, utf16_t** wenvp, char*** argv, char*** envp);
// Frees the encoding-name cache and the converted vectors given (argv as
// argc + 1 entries, envp up to its null entry); keeps errno.
void Unicode_Shutdown(int argc, char** argv, char** envp);

#ifdef __cplusplus
}
#endif
