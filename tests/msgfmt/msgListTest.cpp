// Message lists and the dictionary loader that reports through them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgList.h"
#include "ombrix/dictionary.h"
#include "ombrix/logging.h"
#include "ombrix/utilityHalf.h"
#include "tests/support/testSupport.h"

// Some messages below are wrong on purpose, or literal text that only looks
// like a format.
#pragma GCC diagnostic ignored "-Wformat"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Owns a list for the length of a test.
struct List {
  // Owns the head and frees it when the test ends; a test that frees the list itself resets head
  // to nullptr first.
  MsgList* head = nullptr;
  ~List() { MsgList_Free(head); }
};

// Copies the rendered text into a std::string and frees the returned buffer; a null result becomes
// "<null>" so a failed comparison shows it.
std::string English(const MsgList* list) {
  char* text = MsgList_ToEnglishString(list);
  if (text == nullptr) {
    return "<null>";
  }
  std::string result = text;
  std::free(text);
  return result;
}

// The marked prefix is split off into id and format, and each append goes to the head; GetMsgID
// returns the oldest message's id, and rendering runs newest first, adding a newline only where
// the text lacks one.
TEST(MsgList, AppendSplitsIdAndKeepsNewestFirst) {
  List list;
  MsgList_Append(&list.head, "@&!*@*@(disk.full)Disk %s is %d%% full.\n", "sda", 97);
  MsgList_Append(&list.head, "@&!*@*@(disk.retry)Retrying %s", "sda");
  ASSERT_TRUE(MsgList_Present(list.head));
  EXPECT_STREQ(list.head->id, "disk.retry");
  EXPECT_STREQ(list.head->next->id, "disk.full");
  EXPECT_STREQ(list.head->next->format, "Disk %s is %d%% full.\n");
  EXPECT_EQ(list.head->next->numArgs, 2);
  EXPECT_STREQ(MsgList_GetMsgID(list.head), "disk.full");
  EXPECT_EQ(English(list.head), "Retrying sda\nDisk sda is 97% full.\n");
}

// Text with no id prefix gets the id "msg.literal" and is printed verbatim, so "%d" and "%s" stay
// unformatted.
TEST(MsgList, TextWithoutIdIsALiteralNeverAFormat) {
  List list;
  MsgList_Append(&list.head, "50%d done %s");
  MsgList_AppendStr(&list.head, "100% sure");
  MsgList_AppendStr(&list.head, "@&!*@*@(plain.id)No arguments");
  EXPECT_STREQ(list.head->id, "plain.id");
  // AppendStr stores no arguments, even when the text has an id.
  EXPECT_EQ(list.head->args, nullptr);
  EXPECT_STREQ(list.head->next->id, "msg.literal");
  EXPECT_STREQ(MsgList_GetMsgID(list.head), "msg.literal");
  EXPECT_EQ(English(list.head), "No arguments\n100% sure\n50%d done %s\n");
}

// The format needs two arguments but AppendStr supplies none, so rendering falls back to the raw
// format.
TEST(MsgList, MessageThatCannotBeFormattedShowsItsFormat) {
  List list;
  MsgList_AppendStr(&list.head, "@&!*@*@(needs.args)Value %d of %s");
  EXPECT_EQ(English(list.head), "Value %d of %s\n");
}

TEST(MsgList, NullListsAndEmptyLists) {
  // Calls with a null list head are no-ops, and each query on a null list returns false or null.
  MsgList_Append(nullptr, "@&!*@*@(a.b)%d", 1);
  MsgList_AppendStr(nullptr, "text");
  EXPECT_FALSE(MsgList_Present(nullptr));
  EXPECT_EQ(MsgList_GetMsgID(nullptr), nullptr);
  EXPECT_EQ(MsgList_ToEnglishString(nullptr), nullptr);
  EXPECT_EQ(MsgList_Copy(nullptr), nullptr);

  List list;
  MsgList_Append(&list.head, "@&!*@*@(only.one)x");
  // Appending a null list leaves the target unchanged.
  MsgList_AppendMsgList(&list.head, nullptr);
  EXPECT_EQ(English(list.head), "x\n");
  // A null target takes ownership and frees the other list.
  MsgList_AppendMsgList(nullptr, MsgList_Create("@&!*@*@(gone.soon)%s", "y"));
}

TEST(MsgList, AppendMsgListPutsTheOtherListInFront) {
  List list;
  MsgList_Append(&list.head, "@&!*@*@(mine.old)A");
  MsgList_Append(&list.head, "@&!*@*@(mine.new)B");
  MsgList* other = MsgList_Create("@&!*@*@(other.old)C");
  MsgList_Append(&other, "@&!*@*@(other.new)D %ls", L"wide");
  // The other list keeps its newest-first order and goes before every message already there; the
  // oldest id is still "mine.old".
  MsgList_AppendMsgList(&list.head, other);
  EXPECT_EQ(English(list.head), "D wide\nC\nB\nA\n");
  EXPECT_STREQ(MsgList_GetMsgID(list.head), "mine.old");

  List copy;
  // The copy must render unchanged after the original is freed.
  copy.head = MsgList_Copy(list.head);
  MsgList_Free(list.head);
  list.head = nullptr;
  EXPECT_EQ(English(copy.head), "D wide\nC\nB\nA\n");
}

TEST(MsgList, LongListRendersWithoutRecursion) {
  List list;
  for (int i = 0; i < 100000; ++i) {
    MsgList_Append(&list.head, "@&!*@*@(count.line)line %d", i);
  }
  std::string text = English(list.head);
  EXPECT_EQ(text.substr(0, 11), "line 99999\n");
  EXPECT_EQ(text.substr(text.size() - 7), "line 0\n");
}

TEST(MsgList, LogWritesOneLinePerMessage) {
  QuillTest::ScopedCapture capture;
  Ombrix::Logging::Logger& logger = Ombrix::Logging::sDefaultLogger;
  int level = logger.GetLevel();
  // Raising the level to kTrivia lets every message reach the capture, and the old level is
  // restored before the checks.
  logger.SetLevel(Ombrix::Logging::kTrivia);
  List list;
  MsgList_Append(&list.head, "@&!*@*@(first.msg)First %d\n", 1);
  MsgList_Append(&list.head, "@&!*@*@(second.msg)Second");
  MsgList_Log(list.head);
  logger.SetLevel(level);
  std::vector<std::string> lines;
  for (const auto& record : capture->Records()) {
    lines.push_back(record.message);
  }
  // Each message becomes one record of "[id] text", newest first, with the trailing newline of
  // "First 1\n" dropped.
  EXPECT_THAT(lines, ElementsAre("[second.msg] Second", "[first.msg] First 1"));
}

// Mixing the positional %1$d with the sequential %d makes argument collection fail, which ends the
// process; the "$" is escaped because the expected text is a regular expression.
TEST(MsgListDeathTest, ArgumentsThatDoNotFitTheFormatEndTheProcess) {
  EXPECT_DEATH(
      {
        List list;
        MsgList_Append(&list.head, "@&!*@*@(bad.format)%1$d %d", 1, 2);
      },
      "MsgList_VAppend error: MsgFmt_GetArgs: error in format string\nformat <%1\\$d %d>");
}

// Covers comment lines, leading spaces, a "#" kept inside quotes while a trailing comment is
// dropped, an unquoted value that keeps its inner space, escaped quotes, and a repeated name where
// the later value wins.
TEST(Dictionary, ReadsNameValueLinesAndComments) {
  QuillTest::TempDir dir;
  std::string path = dir.Write("features.cfg",
                               "# switches\n"
                               "alpha = \"enabled\"\n"
                               "  beta=\"with # hash\"   # trailing comment\n"
                               "\n"
                               "gamma = bare word\n"
                               "quoted = \"say \\\"hi\\\"\"\n"
                               "alpha = \"DISABLED\"");
  Dictionary* dict = Dictionary_Create();
  MsgList* errors = nullptr;
  ASSERT_TRUE(Dictionary_LoadEx(dict, path.c_str(), &errors));
  EXPECT_EQ(errors, nullptr);
  struct Row {
    const char* name;
    const char* value;
  };
  const Row rows[] = {{"alpha", "DISABLED"},
                      {"beta", "with # hash"},
                      {"gamma", "bare word"},
                      {"quoted", "say \"hi\""},
                      {"missing", nullptr}};
  for (const Row& row : rows) {
    char* value = Dict_GetString(dict, nullptr, row.name);
    if (row.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr) << row.name;
      EXPECT_STREQ(value, row.value);
    }
    std::free(value);
  }
  // A missing name returns a copy of the default, which the caller frees.
  char* fallback = Dict_GetString(dict, "dflt", "missing");
  EXPECT_STREQ(fallback, "dflt");
  std::free(fallback);
  Dictionary_Free(dict);
}

TEST(Dictionary, FailuresComeAsMessages) {
  QuillTest::TempDir dir;
  struct Row {
    std::string path;
    std::string message;
  };
  // An open failure reports the errno text; syntax errors name the line, counting from 1, and an
  // unterminated quote fails on its own line.
  const Row rows[] = {
      {dir.File("absent.cfg"),
       "Cannot open file \"" + dir.File("absent.cfg") + "\": " + Err_Errno2String(ENOENT) + ".\n"},
      {dir.Write("bad.cfg", "ok = \"1\"\nno equals sign\n"),
       "Syntax error in file \"" + dir.File("bad.cfg") + "\" at line 2.\n"},
      {dir.Write("open.cfg", "name = \"unterminated\n"),
       "Syntax error in file \"" + dir.File("open.cfg") + "\" at line 1.\n"},
  };
  for (const Row& row : rows) {
    Dictionary* dict = Dictionary_Create();
    MsgList* errors = nullptr;
    EXPECT_FALSE(Dictionary_LoadEx(dict, row.path.c_str(), &errors)) << row.path;
    EXPECT_EQ(English(errors), row.message);
    // The first line of bad.cfg is valid, yet its value must be absent once the load fails.
    char* value = Dict_GetString(dict, nullptr, "ok");
    EXPECT_EQ(value, nullptr) << "a failed load adds nothing";
    std::free(value);
    MsgList_Free(errors);
    Dictionary_Free(dict);
  }
}

}  // namespace
