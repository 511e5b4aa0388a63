/*
 * Changes this thread's user and group ids through raw system calls and brackets code that needs
 * root. Id_BeginSuperUser sets the effective uid to 0 and returns the uid that Id_EndSuperUser
 * needs to restore it. Id_IsSetUGid reports whether the real, effective and saved ids differ, or
 * the kernel flagged a secure start.
 */
#include "id.h"

#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ombrix/utilityHalf.h"

namespace {

constexpr const char* kSourceName = "lib/misc/id";

// libc's wrappers apply a change to every thread of the process; the raw
// calls change only this one.
int RawCall(long number, long a, long b = 0, long c = 0) {
  return static_cast<int>(syscall(number, a, b, c));
}

// Going through int sign-extends the value, so (uid_t)-1, the "leave unchanged" value, reaches the
// kernel as -1 rather than as a large positive long.
long Id(uid_t id) { return static_cast<long>(static_cast<int>(id)); }

}  // namespace

extern "C" {

int Id_SetUid(uid_t uid) { return RawCall(SYS_setuid, Id(uid)); }

int Id_SetGid(gid_t gid) { return RawCall(SYS_setgid, Id(gid)); }

int Id_SetRESUid(uid_t realUid, uid_t effectiveUid, uid_t savedUid) {
  return RawCall(SYS_setresuid, Id(realUid), Id(effectiveUid), Id(savedUid));
}

int Id_SetRESGid(gid_t realGid, gid_t effectiveGid, gid_t savedGid) {
  return RawCall(SYS_setresgid, Id(realGid), Id(effectiveGid), Id(savedGid));
}

int Id_SetREUid(uid_t realUid, uid_t effectiveUid) {
  return RawCall(SYS_setreuid, Id(realUid), Id(effectiveUid));
}

int Id_SetREGid(gid_t realGid, gid_t effectiveGid) {
  return RawCall(SYS_setregid, Id(realGid), Id(effectiveGid));
}

uid_t Id_BeginSuperUser(void) {
  const uid_t effective = geteuid();
  if (effective == static_cast<uid_t>(-1)) {
    Panic("VERIFY %s:%d\n", kSourceName, __LINE__);
  }
  if (effective == 0) {
    // Already root: -1 tells Id_EndSuperUser there is nothing to restore.
    return static_cast<uid_t>(-1);
  }
  Id_SetRESUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
  return effective;
}

void Id_EndSuperUser(uid_t uid) {
  // Skips the call when the effective uid already equals the saved one.
  if (uid != static_cast<uid_t>(-1) && uid != geteuid()) {
    Id_SetRESUid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1));
  }
}

bool Id_IsSetUGid(void) {
  uid_t realUid, effectiveUid, savedUid;
  gid_t realGid, effectiveGid, savedGid;
  if (getresuid(&realUid, &effectiveUid, &savedUid) != 0 ||
      getresgid(&realGid, &effectiveGid, &savedGid) != 0) {
    // Ids that cannot be read count as privileged.
    return true;
  }
  if (realUid != effectiveUid || realUid != savedUid || realGid != effectiveGid ||
      realGid != savedGid) {
    return true;
  }
  // The kernel's verdict on a privileged start, read without touching the
  // environment other threads read.
  return getauxval(AT_SECURE) != 0;
}

}  // extern "C"
