// Message lists: localisable messages with their captured arguments, newest
// first. A message is "@&!*@*@(" id ")" English format.
#pragma once

#include <stdarg.h>
#include <stdbool.h>

#include "msgFmt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MsgList {
  struct MsgList* next;
  char* id;
  char* format;
  MsgFmt_Arg* args;
  int numArgs;
} MsgList;

// Puts a message in front of *list; a text without an id becomes the literal
// message "msg.literal". A null list does nothing. Arguments that do not
// match the format end the process.
void MsgList_Append(MsgList** list, const char* idFormat, ...)
    __attribute__((format(printf, 2, 3)));
void MsgList_VAppend(MsgList** list, const char* idFormat, va_list args)
    __attribute__((format(printf, 2, 0)));
// For a text without arguments.
void MsgList_AppendStr(MsgList** list, const char* idText);

MsgList* MsgList_Create(const char* idFormat, ...) __attribute__((format(printf, 1, 2)));
MsgList* MsgList_VCreate(const char* idFormat, va_list args) __attribute__((format(printf, 1, 0)));
MsgList* MsgList_CreateStr(const char* idText);

MsgList* MsgList_Copy(const MsgList* list);
void MsgList_Free(MsgList* list);
// Moves other, whole, in front of *list; with a null list other is freed.
void MsgList_AppendMsgList(MsgList** list, MsgList* other);

// The oldest message's id; null for an empty list.
const char* MsgList_GetMsgID(const MsgList* list);
// Every message formatted, newest first, each ending in a line feed; free()
// the result. Null for an empty list.
char* MsgList_ToEnglishString(const MsgList* list);
void MsgList_Log(const MsgList* list);
bool MsgList_Present(const MsgList* list);

#ifdef __cplusplus
}
#endif
