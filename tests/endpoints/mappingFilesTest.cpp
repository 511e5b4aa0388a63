/*
 * Tests how endpoint map files are read. ParseMappingFile reads a single file,
 * ParseMappingDirectory reads a directory's .conf files ahead of the default file, and
 * ProxyMapping::LoadMappingFiles builds the lookup table and drops URLs it has already seen. Each
 * test writes files into a QuillTest::TempDir and captures log output with ScopedCapture. It then
 * compares the ordered MappingList or the table contents, and the exact error and info messages.
 * Two helpers flatten mappings into "url data" strings, so a whole sequence can be checked with
 * one ElementsAre matcher.
 */
#include "apps/quillproxy/endpoints/mappingFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/quillproxy/endpoints/proxyMapping.h"
#include "ombrix/exception.h"
#include "tests/endpoints/endpointsTestSupport.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

using Ombrix::Ref;
using Ombrix::Logging::kError;
using Ombrix::Logging::kInfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Flattens a MappingList into "url data" strings in list order, so contents and order are checked
// together. For example, a mapping for /a with data 80 becomes "/a 80".
std::vector<std::string> UrlsAndData(const MappingList& mappings) {
  std::vector<std::string> texts;
  for (const Ref<Mapping>& mapping : mappings) {
    texts.push_back(mapping->url + " " + mapping->data);
  }
  return texts;
}

// Flattens the ProxyMapping table in the order GetMappings yields its entries. The expected
// sequences in the tests follow that iteration order, not the order of lines in the files.
std::vector<std::string> TableUrlsAndData(const ProxyMapping& proxyMapping) {
  std::vector<std::string> texts;
  for (const auto& entry : proxyMapping.GetMappings()) {
    texts.push_back(entry.first + " " + entry.second->data);
  }
  return texts;
}

// Eleven lines cover comments, blank lines, quoting, each rejection reason, a CRLF ending and a
// last line with no newline. Only the /a, '/my app', /g/ and /h lines survive. Each bad line gives
// one error naming its 1-based line number, and parsing goes on to the next line.
TEST(ParseMappingFileTest, KeepsGoodLinesAndSkipsBadOnes) {
  QuillTest::TempDir dir;
  const std::string path = dir.Write("endpoints.conf",
                                     "# url  type  data\n"                 // 1
                                     "\n"                                  // 2
                                     "/a local 80 # note\n"                // 3
                                     "'/my app' remote \"h:8080/x\"\n"     // 4
                                     "/b local '80\n"                      // 5
                                     "/c local\n"                          // 6
                                     "/d Local 80\n"                       // 7
                                     "/e local 80 allow never\n"           // 8
                                     "/f remote ''\n"                      // 9
                                     "/g/ namedpipe pipe reject\r\n"       // 10
                                     "/h local 81");                       // 11, no line end
  // The capture has to start before parsing so that both the per-line errors and the "New/Updated
  // endpoint added" infos are recorded.
  QuillTest::ScopedCapture capture;
  const Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  MappingList mappings;
  ParseMappingFile(path, mappings, *logger, Ombrix::System::GetSystemFactory());

  EXPECT_THAT(UrlsAndData(mappings),
              ElementsAre("/a 80", "/my app h:8080/x", "/g pipe", "/h 81"));
  // Index 2 is the /g/ line. Its fourth token sets httpAllow to kReject, which shows the CRLF's \r
  // does not end up inside "reject". The UrlsAndData check above shows the trailing slash was
  // removed.
  EXPECT_EQ(mappings[2]->httpAllow, kReject);
  // Each error wraps the parser's exception text as "Failed to read line <text> and line number:
  // N.Reason: <message>. Skipping line.". The empty-data message already ends with a period, so it
  // shows "..".
  EXPECT_THAT(
      Messages(*capture, kError),
      ElementsAre("Failed to read line /b local '80 and line number: 5.Reason: Quote parsing error "
                  "on line 5 for character '''.  Unterminated quote exception. Skipping line.",
                  "Failed to read line /c local and line number: 6.Reason: Incorrect number of "
                  "tokens on line 6.  Got 2.  Too few tokens. Skipping line.",
                  HasSubstr("line number: 7.Reason: Invalid mapping type specified on line 7.  "
                            "Got 'Local'."),
                  HasSubstr("line number: 8.Reason: Invalid connect allow type specified on line "
                            "8.  Got 'never'."),
                  "Failed to read line /f remote '' and line number: 9.Reason: Empty data "
                  "specified on line 9.. Skipping line."));
  EXPECT_THAT(Messages(*capture, kInfo),
              ElementsAre("New/Updated endpoint added: /a", "New/Updated endpoint added: /my app",
                          "New/Updated endpoint added: /g", "New/Updated endpoint added: /h"));
}

// A missing file is not logged and skipped like a bad line: ParseMappingFile throws
// Ombrix::Exception.
TEST(ParseMappingFileTest, MissingFileThrows) {
  QuillTest::TempDir dir;
  const Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  MappingList mappings;
  EXPECT_THROW(ParseMappingFile(dir.File("absent.conf"), mappings, *logger, Ombrix::System::GetSystemFactory()), Ombrix::Exception);
}

// Builds 3000 lines of about 31 bytes each, roughly 93 KB in all. Entry i maps /service/number/i
// to 1000+i, so index 2999 must carry data 3999. Any line split or dropped at a buffer boundary
// would shift or corrupt these checks.
TEST(ParseMappingFileTest, ReadsLongFilesAcrossReadChunks) {
  QuillTest::TempDir dir;
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    content += "/service/number/" + std::to_string(i) + " local " + std::to_string(1000 + i) + "\n";
  }
  const std::string path = dir.Write("long.conf", content);
  const Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  // Warning level hides the 3000 "endpoint added" info lines.
  logger->SetLevel(Ombrix::Logging::kWarning);
  MappingList mappings;
  ParseMappingFile(path, mappings, *logger, Ombrix::System::GetSystemFactory());
  ASSERT_EQ(mappings.size(), 3000u);
  EXPECT_EQ(mappings[1234]->url, "/service/number/1234");
  EXPECT_EQ(mappings[2999]->data, "3999");
}

// Sets up a default map file and a maps directory whose file names test which entries count as
// mapping files. In the directory, .conf, a.conf and b.conf are read. The directory's own
// endpoints.conf is skipped, as are c.CONF and d.conf.bak. A subdirectory named sub.conf is also
// present.
class MappingDirectoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The default file's /x and /y clash with entries in the directory, so each test can see which
    // copy wins.
    mDefaultFile = mDefaults.Write("endpoints.conf", "/x local 3\n/y local 4\n");
    mMaps.Write("b.conf", "/x local 2\n/z local 5\n");
    mMaps.Write("a.conf", "/x local 1\n");
    mMaps.Write("endpoints.conf", "/y local 99\n");  // the default file's name: not read
    mMaps.Write("c.CONF", "/c local 6\n");
    mMaps.Write("d.conf.bak", "/d local 7\n");
    mMaps.Write(".conf", "/dot local 8\n");
    // This directory matches the .conf name pattern but cannot be read as a file. It causes the
    // single "Unable to process mapping file" error seen in DirectoryFilesComeFirstInNameOrder.
    std::filesystem::create_directory(mMaps.File("sub.conf"));
  }

  QuillTest::TempDir mDefaults;
  QuillTest::TempDir mMaps;
  std::string mDefaultFile;
  Ref<Ombrix::Logging::Logger> mLogger = MakeTestLogger();
};

// Directory files come in name order (".conf", then "a.conf", then "b.conf"), and all of them come
// before the default file. The sub.conf directory logs one error and does not stop the load.
TEST_F(MappingDirectoryTest, DirectoryFilesComeFirstInNameOrder) {
  QuillTest::ScopedCapture capture;
  MappingList mappings;
  ParseMappingDirectory(mDefaultFile, mMaps.Path(), mappings, *mLogger, Ombrix::System::GetSystemFactory());
  EXPECT_THAT(UrlsAndData(mappings),
              ElementsAre("/dot 8", "/x 1", "/x 2", "/z 5", "/x 3", "/y 4"));
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre(HasSubstr("Unable to process mapping file. Error: ")));
}

// The table keeps the first line it meets for each URL, in the order ParseMappingDirectory
// produced. /x keeps data 1 from a.conf, while b.conf's /x 2 and the default file's /x 3 each log
// one duplicate message, two in total. /y keeps data 4 because the directory's endpoints.conf is
// never read.
TEST_F(MappingDirectoryTest, LoadKeepsTheFirstLineOfEachUrl) {
  QuillTest::ScopedCapture capture;
  ProxyMapping proxyMapping(*mLogger, Ombrix::System::GetSystemFactory());
  proxyMapping.LoadMappingFiles(mDefaultFile, mMaps.Path());
  EXPECT_THAT(TableUrlsAndData(proxyMapping), ElementsAre("/z 5", "/y 4", "/x 1", "/dot 8"));
  std::vector<std::string> duplicates;
  for (const std::string& message : Messages(*capture, kInfo)) {
    // rfind starting at position 0 only matches at the start of the string, so this is a prefix
    // test.
    if (message.rfind("Ignorring duplicate endpoint: ", 0) == 0) {
      duplicates.push_back(message);
    }
  }
  EXPECT_THAT(duplicates, ElementsAre("Ignorring duplicate endpoint: /x",
                                      "Ignorring duplicate endpoint: /x"));
}

// An empty directory path means only the default file is read, so its /x 3 and /y 4 both stand.
TEST_F(MappingDirectoryTest, WithoutDirectoryOnlyTheMapFileIsRead) {
  ProxyMapping proxyMapping(*mLogger, Ombrix::System::GetSystemFactory());
  proxyMapping.LoadMappingFiles(mDefaultFile, "");
  EXPECT_THAT(TableUrlsAndData(proxyMapping), ElementsAre("/y 4", "/x 3"));
}

// A directory that cannot be listed logs one error, and the default file is still loaded.
TEST_F(MappingDirectoryTest, UnlistableDirectoryStillReadsTheMapFile) {
  QuillTest::ScopedCapture capture;
  ProxyMapping proxyMapping(*mLogger, Ombrix::System::GetSystemFactory());
  const std::string missing = mMaps.File("missing");
  proxyMapping.LoadMappingFiles(mDefaultFile, missing);
  EXPECT_THAT(TableUrlsAndData(proxyMapping), ElementsAre("/y 4", "/x 3"));
  EXPECT_THAT(Messages(*capture, kError), ElementsAre("Unable to list mapping dir " + missing));
}

// A missing default file throws, and the table stays empty even though the directory holds valid
// files. A failed load therefore adds nothing.
TEST_F(MappingDirectoryTest, MissingMapFileThrowsBeforeAnythingIsAdded) {
  ProxyMapping proxyMapping(*mLogger, Ombrix::System::GetSystemFactory());
  EXPECT_THROW(proxyMapping.LoadMappingFiles(mDefaults.File("absent.conf"), mMaps.Path()),
               Ombrix::Exception);
  EXPECT_THAT(proxyMapping.GetMappings(), IsEmpty());
}

// /a/ normalises to /a, so the second line is a duplicate and is dropped. Adding the same URL
// through AddMappingLine throws AlreadyExistsException instead of logging and ignoring it, as file
// loading does.
TEST(ProxyMappingFileTest, DuplicateInOneFileKeepsTheFirst) {
  QuillTest::TempDir dir;
  const std::string path = dir.Write("endpoints.conf", "/a local 1\n/a/ local 2\n");
  const Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  ProxyMapping proxyMapping(*logger, Ombrix::System::GetSystemFactory());
  proxyMapping.LoadMappingFiles(path, "");
  EXPECT_THAT(TableUrlsAndData(proxyMapping), ElementsAre("/a 1"));
  EXPECT_THROW(proxyMapping.AddMappingLine("/a remote h:80"), Ombrix::AlreadyExistsException);
}

}  // namespace
}  // namespace QuillProxy
