// Log-level and audit entry points. This build configures no per-module
// levels and keeps no audit trail: every call does nothing.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bound to by name from the core library; nothing here reads or writes them.
extern uint8_t logLevelState[600];
extern void* logLevelPtr;  // starts 8 bytes into logLevelState

void LogLevel_UserExtensionCreate(const char* name, int32_t initialLevel);
void LogLevel_UserExtensionDestroy(const char* name);
void LogLevel_Configure(const void* configuration);
// Returns -1: there is no level to change.
int32_t LogLevel_Set(const char* name, int32_t level);

void KrvAudit_Log(int32_t severity, const char* format, ...);
void KrvAudit_LogV(int32_t severity, const char* format, va_list arguments);
void KrvAudit_VLog(int32_t severity, const char* format, va_list arguments);

#ifdef __cplusplus
}
#endif
