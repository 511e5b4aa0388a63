// The core library's dictionary: name = "value" files, "#" starts a comment.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dictionary Dictionary;
typedef struct MsgList MsgList;

Dictionary* Dictionary_Create(void);
// Reads path into the dictionary (a later line wins over an earlier one).
// On false, *errors (when errors is given) receives the reasons as a
// message list the caller frees.
bool Dictionary_LoadEx(Dictionary* dict, const char* path, MsgList** errors);
// A new copy of name's value, else of defaultValue, else null; free() it.
char* Dict_GetString(Dictionary* dict, const char* defaultValue, const char* name);
void Dictionary_Free(Dictionary* dict);

#ifdef __cplusplus
}
#endif
