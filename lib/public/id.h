// Process identity. The Set calls go to the kernel directly, so only the
// calling thread's credentials change; they return 0 or -1 with errno.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int Id_SetUid(uid_t uid);
int Id_SetGid(gid_t gid);
// -1 leaves a value unchanged.
int Id_SetRESUid(uid_t realUid, uid_t effectiveUid, uid_t savedUid);
int Id_SetRESGid(gid_t realGid, gid_t effectiveGid, gid_t savedGid);
int Id_SetREUid(uid_t realUid, uid_t effectiveUid);
int Id_SetREGid(gid_t realGid, gid_t effectiveGid);

// Takes root as effective user; returns the previous effective user, or -1
// when it already was root. Hand the result to Id_EndSuperUser.
uid_t Id_BeginSuperUser(void);
// Returns to the given effective user; -1 does nothing.
void Id_EndSuperUser(uid_t uid);
// Whether the process runs with changed privileges (set-user-id or
// set-group-id, or ids that differ).
bool Id_IsSetUGid(void);

#ifdef __cplusplus
}
#endif
