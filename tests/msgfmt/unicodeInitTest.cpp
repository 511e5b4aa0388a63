// Start-up of the code-set layer, once per process: each case runs in a child.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/msgfmt/childProcess.h"
#include "tests/support/testSupport.h"
#include "unicode.h"

namespace {

using ::testing::HasSubstr;

// Exits with code unless condition holds, so the parent sees which check failed.
void Require(bool condition, int code) {
  // Uses std::_Exit so no atexit handlers or stdio flushing run after a failed check, and the exit
  // code alone tells the parent which check it was.
  if (!condition) {
    std::_Exit(code);
  }
}

// Runs in a child because start-up happens once per process, and later in this case a second
// Unicode_Init in the same process must not convert again.
TEST(UnicodeInit, ArgumentsAndEnvironmentBecomeFreshUtf8Copies) {
  QuillTest::ChildResult child = QuillTest::RunInChild([] {
    // The variable names the code set that arguments and environment are read in: the single byte
    // E9 must come back as the two UTF-8 bytes C3 A9.
    setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
    char program[] = "prog";
    char latin1[] = "caf\xe9";
    char variable[] = "NAME=\xe0la";
    char* argvStorage[] = {program, latin1, nullptr};
    char* envStorage[] = {variable, nullptr};
    char** argv = argvStorage;
    char** envp = envStorage;
    Unicode_Init(2, &argv, &envp);
    // Init replaces both vector pointers with newly allocated ones rather than converting the
    // caller's strings in place.
    Require(argv != argvStorage && envp != envStorage, 1);
    // Even an argument that is already plain ASCII is copied rather than shared.
    Require(std::strcmp(argv[0], "prog") == 0 && argv[0] != program, 2);
    Require(std::strcmp(argv[1], "caf\xc3\xa9") == 0, 3);
    // The copy keeps a null terminator after the argc entries.
    Require(argv[2] == nullptr, 4);
    Require(std::strcmp(envp[0], "NAME=\xc3\xa0la") == 0 && envp[1] == nullptr, 5);
    // The caller's vectors are untouched.
    Require(argvStorage[1] == latin1 && std::strcmp(latin1, "caf\xe9") == 0, 6);
    Require(envStorage[0] == variable, 7);

    // Later calls change nothing.
    char** again = argvStorage;
    // The second call leaves the pointer as it was and accepts a null environment pointer.
    Unicode_Init(2, &again, nullptr);
    Require(again == argvStorage, 8);

    // errno is set beforehand so the check shows that Unicode_Shutdown leaves it unchanged.
    errno = EINTR;
    Unicode_Shutdown(2, argv, envp);
    Require(errno == EINTR, 9);
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

TEST(UnicodeInit, WideVectorsAreConvertedFromUtf16) {
  QuillTest::ChildResult child = QuillTest::RunInChild([] {
    // 0xD83D 0xDE00 is a surrogate pair and must become one four-byte UTF-8 sequence, not two
    // three-byte ones.
    utf16_t name[] = {'x', 0x00e9, 0xd83d, 0xde00, 0};
    utf16_t variable[] = {'K', '=', 'v', 0};
    utf16_t* wargv[] = {name, nullptr};
    utf16_t* wenvp[] = {variable, nullptr};
    char** argv = nullptr;
    char** envp = nullptr;
    // InitW fills argv and envp, which start as null, from the wide vectors.
    Unicode_InitW(1, wargv, wenvp, &argv, &envp);
    Require(argv != nullptr && std::strcmp(argv[0], "x\xc3\xa9\xf0\x9f\x98\x80") == 0, 1);
    Require(argv[1] == nullptr, 2);
    Require(envp != nullptr && std::strcmp(envp[0], "K=v") == 0 && envp[1] == nullptr, 3);
    Unicode_Shutdown(1, argv, envp);
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

TEST(UnicodeInit, UnknownOrUnsupportedCodeSetEndsTheProcess) {
  // Both names must fail in the same way: one is not recognised at all, and the other is a name
  // the test treats as unsupported.
  for (const char* codeSet : {"no-such-charset", "ISO_6937-2-add"}) {
    QuillTest::ChildResult child = QuillTest::RunInChild([&] {
      setenv("G_FILENAME_ENCODING", codeSet, 1);
      char program[] = "prog";
      char* argvStorage[] = {program, nullptr};
      char** argv = argvStorage;
      Unicode_Init(1, &argv, nullptr);
    });
    // The child is ended by a signal rather than by exiting, and its output quotes the code-set
    // name exactly as it was given.
    EXPECT_NE(child.signal, 0) << codeSet;
    EXPECT_THAT(child.output, HasSubstr(std::string("Unsupported local character encoding \"") +
                                        codeSet + "\"."));
  }
}

TEST(UnicodeInit, ConvertsWithAndWithoutTheConverterData) {
  QuillTest::TempDir dir;
  // An empty file with the data file's name; of the other two runs, one has no such file and the
  // other has a directory under that name.
  dir.Write("withData/icudt44l.dat", "");
  ::mkdir(dir.File("dataIsAFolder").c_str(), 0755);
  ::mkdir(dir.File("dataIsAFolder/icudt44l.dat").c_str(), 0755);
  // In all three layouts the ISO-8859-15 byte A4 must come out as a three-byte UTF-8 sequence, so
  // conversion works whether or not the data file is usable.
  for (const std::string& dataDir :
       {dir.File("withData"), dir.File("withoutData"), dir.File("dataIsAFolder")}) {
    QuillTest::ChildResult child = QuillTest::RunInChild([&] {
      setenv("G_FILENAME_ENCODING", "ISO-8859-15", 1);
      char program[] = "\xa4uro";
      char* argvStorage[] = {program, nullptr};
      char** argv = argvStorage;
      Unicode_InitEx(1, &argv, nullptr, dataDir.c_str());
      Require(std::strcmp(argv[0], "\xe2\x82\xac" "uro") == 0, 1);
    });
    EXPECT_EQ(child.exitCode, 0) << dataDir << ": " << child.output;
  }
  // The built-in folder, which this machine does not have.
  QuillTest::ChildResult child = QuillTest::RunInChild([] {
    char program[] = "plain";
    char* argvStorage[] = {program, nullptr};
    char** argv = argvStorage;
    Unicode_Init(1, &argv, nullptr);
    // With no data folder argument and a plain ASCII argument, the argument is still copied into a
    // new vector.
    Require(argv != argvStorage && std::strcmp(argv[0], "plain") == 0, 1);
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

TEST(UnicodeInit, TwoThreadsConvertOnce) {
  QuillTest::ChildResult child = QuillTest::RunInChild([] {
    char program[] = "prog";
    char* first[] = {program, nullptr};
    char* second[] = {program, nullptr};
    char** argvFirst = first;
    char** argvSecond = second;
    // Both threads race on the first Init; exactly one of them sees its vector replaced, and the
    // other returns with its pointer untouched.
    std::thread other([&] { Unicode_Init(1, &argvSecond, nullptr); });
    Unicode_Init(1, &argvFirst, nullptr);
    other.join();
    int converted = (argvFirst != first) + (argvSecond != second);
    Require(converted == 1, 1);
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace
