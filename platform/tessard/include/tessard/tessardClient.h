/* Client of the host's certificate daemon and certificate store.
 *
 * This is the stand-in used on machines without the daemon. It serves files
 * from the folder named by the environment variable TESSARD_DIR:
 *   machine.crt, machine.key   the machine certificate and its private key (PEM)
 *   pnid                       the primary network identifier (first line)
 *   TRUSTED_ROOTS/<name>.pem   one store entry per file, in name order
 * No TESSARD_DIR, or a folder that does not exist, acts as a daemon that is
 * not running. The server name must be non-empty and is otherwise ignored.
 */
#ifndef TESSARD_TESSARD_CLIENT_H
#define TESSARD_TESSARD_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TessardStatus;

#define TESSARD_OK 0u
#define TESSARD_E_UNAVAILABLE 0x80070015u    /* the daemon cannot be reached */
#define TESSARD_E_NOT_FOUND 0x80070002u      /* no such certificate, PNID, store */
#define TESSARD_E_INVALID_ARG 0x80070057u    /* null or empty argument, bad handle */
#define TESSARD_E_OUT_OF_MEMORY 0x8007000Eu
#define TESSARD_E_IO 0x8007001Fu             /* a file of the daemon cannot be read */

/* Machine certificate and key; both strings are released with TessardFreeString. */
TessardStatus TessardGetSSLCertificate(const char* serverName, char** certificatePem,
                                       char** privateKeyPem);
/* Primary network identifier; released with TessardFreeString. */
TessardStatus TessardGetPNIDA(const char* serverName, char** pnid);
/* Null is allowed. */
void TessardFreeString(char* text);

typedef struct CorribCertStore* CorribStoreHandle;
typedef struct CorribEnumeration* CorribEnumHandle;

typedef struct CorribCertEntryA {
  char* alias; /* the entry's name in the store */
  char* pem;   /* the certificate, PEM text */
} CorribCertEntryA;

/* Only the store "TRUSTED_ROOTS" exists; the password must be "" or null. */
TessardStatus CorribOpenCertStoreA(const char* serverName, const char* storeName,
                                   const char* password, CorribStoreHandle* store);
TessardStatus CorribGetEntryCount(CorribStoreHandle store, uint32_t* count);
/* Begins an enumeration of at most count entries; informationLevel 2 gives
 * the PEM text of each entry (levels 1 to 2 are accepted). */
TessardStatus CorribBeginEnumEntries(CorribStoreHandle store, uint32_t count,
                                     uint32_t informationLevel, CorribEnumHandle* enumeration);
/* Hands out the entries not yet returned; count 0 at the end. The array is
 * released with CorribFreeCertEntryArrayA. */
TessardStatus CorribEnumEntriesA(CorribEnumHandle enumeration, CorribCertEntryA** entries,
                                 uint32_t* count);
TessardStatus CorribFreeCertEntryArrayA(CorribCertEntryA* entries, uint32_t count);
TessardStatus CorribEndEnumEntries(CorribEnumHandle enumeration);
TessardStatus CorribCloseCertStore(CorribStoreHandle store);

#ifdef __cplusplus
}
#endif

#endif /* TESSARD_TESSARD_CLIENT_H */
