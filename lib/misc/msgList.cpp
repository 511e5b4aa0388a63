// Message lists: messages recorded now, rendered or logged later.

#include <cstdlib>
#include <cstring>
#include <string>

#include "msgList.h"
#include "ombrix/process.h"
#include "ombrix/utilityHalf.h"
#include "util.h"

namespace {

// An id is written as this marker, the id and ")", then the format: "@&!*@*@(msg.literal)%s" has
// id msg.literal and format %s.
constexpr char kIdMarker[] = "@&!*@*@(";
constexpr size_t kIdMarkerLength = sizeof kIdMarker - 1;

// The id's closing ")" of a text that carries an id, else null.
const char* FindIdEnd(const char* text) {
  // Also null when the marker is present but no ")" follows it.
  if (std::strncmp(text, kIdMarker, kIdMarkerLength) != 0) {
    return nullptr;
  }
  return std::strchr(text + kIdMarkerLength, ')');
}

// Inserts at the head, so lists run newest first; the node takes ownership of args.
void PushFront(MsgList** list, const char* text, const char* idEnd, MsgFmt_Arg* args,
               int numArgs) {
  auto* node = static_cast<MsgList*>(Util_SafeMalloc(sizeof(MsgList)));
  node->id = Util_SafeStrndup(text + kIdMarkerLength, size_t(idEnd - text) - kIdMarkerLength);
  node->format = Util_SafeStrdup(idEnd + 1);
  node->args = args;
  node->numArgs = numArgs;
  node->next = *list;
  *list = node;
}

// A message's text; one whose arguments do not fit its format shows the
// format itself. free() the result.
char* Render(const MsgList* node) {
  char* text = MsgFmt_Asprintf(nullptr, node->format, node->args, node->numArgs);
  return text != nullptr ? text : Util_SafeStrdup(node->format);
}

bool EndsWithLineFeed(const char* text) {
  size_t length = std::strlen(text);
  return length > 0 && text[length - 1] == '\n';
}

}  // namespace

// Text without an id is wrapped as a literal, and the recursive call checks list for null.
// Arguments are read from a copy of args and captured by value, strings included, before the node
// is linked.
extern "C" void MsgList_VAppend(MsgList** list, const char* idFormat, va_list args) {
  const char* idEnd = FindIdEnd(idFormat);
  if (idEnd == nullptr) {
    // Literal text is the argument of "%s", never parsed as a format.
    MsgList_Append(list, "@&!*@*@(msg.literal)%s", idFormat);
    return;
  }
  if (list == nullptr) {
    return;
  }
  MsgFmt_Arg* captured = nullptr;
  int numArgs = 0;
  char* error = nullptr;
  va_list copy;
  va_copy(copy, args);
  bool ok = MsgFmt_GetArgs(idEnd + 1, copy, &captured, &numArgs, &error);
  va_end(copy);
  if (!ok) {
    Panic("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, idEnd + 1);
  }
  PushFront(list, idFormat, idEnd, captured, numArgs);
}

extern "C" void MsgList_Append(MsgList** list, const char* idFormat, ...) {
  va_list args;
  va_start(args, idFormat);
  MsgList_VAppend(list, idFormat, args);
  va_end(args);
}

// Stores the text as the format with no captured arguments, so no va_list is ever read for it.
extern "C" void MsgList_AppendStr(MsgList** list, const char* idText) {
  if (list == nullptr) {
    return;
  }
  const char* idEnd = FindIdEnd(idText);
  if (idEnd == nullptr) {
    MsgList_Append(list, "@&!*@*@(msg.literal)%s", idText);
    return;
  }
  PushFront(list, idText, idEnd, nullptr, 0);
}

extern "C" MsgList* MsgList_VCreate(const char* idFormat, va_list args) {
  MsgList* list = nullptr;
  MsgList_VAppend(&list, idFormat, args);
  return list;
}

extern "C" MsgList* MsgList_Create(const char* idFormat, ...) {
  va_list args;
  va_start(args, idFormat);
  MsgList* list = MsgList_VCreate(idFormat, args);
  va_end(args);
  return list;
}

extern "C" MsgList* MsgList_CreateStr(const char* idText) {
  MsgList* list = nullptr;
  MsgList_AppendStr(&list, idText);
  return list;
}

// Builds the copy through a tail pointer to keep node order; every string and argument record is
// duplicated.
extern "C" MsgList* MsgList_Copy(const MsgList* list) {
  MsgList* copy = nullptr;
  MsgList** tail = &copy;
  for (const MsgList* node = list; node != nullptr; node = node->next) {
    auto* twin = static_cast<MsgList*>(Util_SafeMalloc(sizeof(MsgList)));
    twin->next = nullptr;
    twin->id = Util_SafeStrdup(node->id);
    twin->format = Util_SafeStrdup(node->format);
    twin->numArgs = node->numArgs;
    twin->args = nullptr;
    if (node->args != nullptr) {
      twin->args = MsgFmt_CopyArgs(node->args, node->numArgs);
      VERIFY(twin->args != nullptr);
    }
    *tail = twin;
    tail = &twin->next;
  }
  return copy;
}

// Accepts null; each node's id, format and arguments are freed.
extern "C" void MsgList_Free(MsgList* list) {
  while (list != nullptr) {
    MsgList* next = list->next;
    std::free(list->id);
    std::free(list->format);
    MsgFmt_FreeArgs(list->args, list->numArgs);
    std::free(list);
    list = next;
  }
}

// Takes ownership of other and splices all of it before the existing nodes: list [A] and other [B,
// C] give [B, C, A]. A null list frees other.
extern "C" void MsgList_AppendMsgList(MsgList** list, MsgList* other) {
  if (list == nullptr || other == nullptr) {
    MsgList_Free(other);
    return;
  }
  MsgList* last = other;
  while (last->next != nullptr) {
    last = last->next;
  }
  last->next = *list;
  *list = other;
}

// Returns the tail's id. Since every append pushes at the head, that is the earliest message
// added.
extern "C" const char* MsgList_GetMsgID(const MsgList* list) {
  if (list == nullptr) {
    return nullptr;
  }
  while (list->next != nullptr) {
    list = list->next;
  }
  return list->id;
}

// Renders the messages from head to tail and adds a line feed after any text that lacks one. The
// caller frees the result, and an empty list gives null.
extern "C" char* MsgList_ToEnglishString(const MsgList* list) {
  if (list == nullptr) {
    return nullptr;
  }
  std::string english;
  for (const MsgList* node = list; node != nullptr; node = node->next) {
    char* text = Render(node);
    english += text;
    if (!EndsWithLineFeed(text)) {
      english += '\n';
    }
    std::free(text);
  }
  return Util_SafeStrdup(english.c_str());
}

// Each message becomes one log line prefixed by its id in brackets.
extern "C" void MsgList_Log(const MsgList* list) {
  for (const MsgList* node = list; node != nullptr; node = node->next) {
    char* text = Render(node);
    Log("[%s] %s%s", node->id, text, EndsWithLineFeed(text) ? "" : "\n");
    std::free(text);
  }
}

extern "C" bool MsgList_Present(const MsgList* list) { return list != nullptr; }
