// Start-up of the code-set layer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Prepares code-set conversion; argv and envp (either may be null) may be
// replaced by UTF-8 copies.
void Unicode_Init(int argc, char*** argv, char*** envp);

#ifdef __cplusplus
}
#endif
