// POSIX and C-library calls that take and return UTF-8. String arguments
// are converted to the current encoding first; one that cannot be fails
// with ERANGE without making the call. String results are new UTF-8
// strings the caller frees, unless stated otherwise. errno is as the call
// left it.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <mntent.h>
#include <pwd.h>
#include <stdbool.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <utime.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POSIX_PRINTF(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))

// mode is read when flags hold O_CREAT or O_TMPFILE.
int Posix_Open(const char* pathName, int flags, ...);
int Posix_Creat(const char* pathName, mode_t mode);
FILE* Posix_Fopen(const char* pathName, const char* mode);
FILE* Posix_Freopen(const char* pathName, const char* mode, FILE* stream);
int Posix_Stat(const char* pathName, struct stat* statBuf);
int Posix_Lstat(const char* pathName, struct stat* statBuf);
int Posix_Statfs(const char* pathName, struct statfs* statfsBuf);
int Posix_Chmod(const char* pathName, mode_t mode);
int Posix_Chown(const char* pathName, uid_t owner, gid_t group);
int Posix_Lchown(const char* pathName, uid_t owner, gid_t group);
int Posix_Access(const char* pathName, int mode);
int Posix_EuidAccess(const char* pathName, int mode);
int Posix_Utime(const char* pathName, const struct utimbuf* times);
int Posix_Utimes(const char* pathName, const struct timeval* times);
int Posix_Truncate(const char* pathName, off_t length);
int Posix_Mkdir(const char* pathName, mode_t mode);
int Posix_Rmdir(const char* pathName);
int Posix_Chdir(const char* pathName);
int Posix_Unlink(const char* pathName);
int Posix_Mkfifo(const char* pathName, mode_t mode);
int Posix_Mknod(const char* pathName, mode_t mode, dev_t device);
int Posix_Umount(const char* pathName);
long Posix_Pathconf(const char* pathName, int name);
int Posix_Rename(const char* fromPathName, const char* toPathName);
int Posix_Link(const char* oldPathName, const char* newPathName);
int Posix_Symlink(const char* target, const char* linkPathName);
int Posix_Mount(const char* source, const char* target, const char* fileSystemType,
                unsigned long mountFlags, const void* data);
FILE* Posix_Setmntent(const char* pathName, const char* mode);
DIR* Posix_OpenDir(const char* pathName);
FILE* Posix_Popen(const char* command, const char* mode);
int Posix_System(const char* command);
void* Posix_Dlopen(const char* name, int flags);
void Posix_Perror(const char* message);
int Posix_Setenv(const char* name, const char* value, int overwrite);
int Posix_Unsetenv(const char* name);
int Posix_Putenv(char* string);

// The value as UTF-8, owned by a cache: it stays valid until the variable's
// cached value changes twice. Null when unset.
const char* Posix_Getenv(const char* name);

int Posix_Execv(const char* pathName, char* const argVal[]);
int Posix_Execvp(const char* fileName, char* const argVal[]);
int Posix_Execve(const char* pathName, char* const argVal[], char* const envPtr[]);
// The arguments after arg0 end with a null one.
int Posix_Execl(const char* pathName, const char* arg0, ...);
int Posix_Execlp(const char* fileName, const char* arg0, ...);

char* Posix_RealPath(const char* pathName);
char* Posix_ReadLink(const char* pathName);
// Creates an empty file (mode 0600) from the template (ending "XXXXXX") and
// returns its name; the file stays for the caller.
char* Posix_MkTemp(const char* pathName);
int Posix_Printf(const char* format, ...) POSIX_PRINTF(1, 2);
int Posix_Fprintf(FILE* stream, const char* format, ...) POSIX_PRINTF(2, 3);

// Static-record forms: one shared record each, replaced by the next call;
// not for concurrent use.
struct mntent* Posix_Getmntent(FILE* stream);
struct passwd* Posix_Getpwnam(const char* name);
struct passwd* Posix_Getpwuid(uid_t uid);
struct passwd* Posix_Getpwent(void);
void Posix_Endpwent(void);
struct group* Posix_Getgrnam(const char* name);

// Reentrant forms: the strings are packed into the caller's buffer. They
// return 0, the call's error, ERANGE (buffer too small) or ENOMEM (a string
// that cannot be converted); on any error *result is null.
struct mntent* Posix_Getmntent_r(FILE* stream, struct mntent* entry, char* buffer, int size);
int Posix_Getpwnam_r(const char* name, struct passwd* entry, char* buffer, size_t size,
                     struct passwd** result);
int Posix_Getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size,
                     struct passwd** result);
int Posix_Getgrnam_r(const char* name, struct group* entry, char* buffer, size_t size,
                     struct group** result);
// A user name that cannot be converted answers with the given group alone.
int Posix_GetGroupList(const char* user, gid_t group, gid_t* groups, int* ngroups);

#ifdef __cplusplus
}
#endif
