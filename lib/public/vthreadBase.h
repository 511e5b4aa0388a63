// Per-thread identity: kernel id, a short name and signal-handler nesting.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uintptr_t VThreadBase_CurID(void);
// Fetched again after a fork.
uint32_t VThreadBase_GetKernelID(void);
// "host-<kernel id>" until a name is set; points into per-thread storage.
const char* VThreadBase_CurName(void);
// At most 31 characters are kept.
void VThreadBase_SetName(const char* name);
// "<prefix>-<kernel id>".
void VThreadBase_SetNamePrefix(const char* prefix);
void VThreadBase_ForgetSelf(void);
void VThreadBase_SetIsInSignal(bool entering);
bool VThreadBase_IsInSignal(void);

#ifdef __cplusplus
}
#endif
