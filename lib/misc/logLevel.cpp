/*
 * Gives the log-level and audit C entry points empty bodies; LogLevel_Set always returns -1, and
 * logLevelPtr points 8 bytes into a zeroed 600-byte static array.
 */
#include "logLevel.h"

extern "C" {

uint8_t logLevelState[600];
void* logLevelPtr = logLevelState + 8;

void LogLevel_UserExtensionCreate(const char*, int32_t) {}
void LogLevel_UserExtensionDestroy(const char*) {}
void LogLevel_Configure(const void*) {}
int32_t LogLevel_Set(const char*, int32_t) { return -1; }

void KrvAudit_Log(int32_t, const char*, ...) {}
void KrvAudit_LogV(int32_t, const char*, va_list) {}
void KrvAudit_VLog(int32_t, const char*, va_list) {}

}  // extern "C"
