// Feature switches, loaded once per process: each case runs in a child.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "featureStateLibInt.h"
#include "featureStateLib.h"
#include "tests/msgfmt/childProcess.h"
#include "tests/support/testSupport.h"

namespace {

using FeatureStateInternal::CurrentState;
using FeatureStateInternal::kFeatureCount;
using FeatureStateInternal::kFeatures;
using ::testing::Contains;
using ::testing::ElementsAre;

// Prefixes of the "<level>|<message>" lines that FdSink writes in the child, for records at these
// two levels.
constexpr char kInfo[] = "5|";
constexpr char kWarning[] = "4|";

// Maps a feature's built-in flag to a state; it never yields FEATURE_STATE_UNSET.
FeatureState DefaultOf(size_t index) {
  return kFeatures[index].enabledByDefault ? FEATURE_STATE_ENABLED : FEATURE_STATE_DISABLED;
}

// Exits 1 unless every feature holds its built-in default.
void RequireDefaults() {
  for (size_t i = 0; i < kFeatureCount; ++i) {
    if (CurrentState(i) != DefaultOf(i)) {
      // _Exit skips atexit handlers and test teardown in the forked child; the parent reads the
      // code as ChildResult.exitCode.
      std::_Exit(1);
    }
  }
}

// Keeps the lines that contain part anywhere, in their original order.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [&](const std::string& line) { return line.find(part) != std::string::npos; });
  return found;
}

class FeatureStateTest : public ::testing::Test {
protected:
  // A configuration folder holding a feature file with these lines.
  std::string WriteFeatures(const std::string& content) {
    // The loader looks in a lumaraFeatures subfolder of the configured folder, so the file goes
    // there while the folder itself is returned.
    mDir.Write("lumaraFeatures/lumaraFeatures.cfg", content);
    return mDir.Path();
  }

  QuillTest::TempDir mDir;
};

// Pins the table size and the count of default-on features; sorting first lets adjacent_find
// detect any duplicate name.
TEST(FeatureList, HasTheBuiltInShape) {
  size_t enabled = 0;
  std::vector<std::string> names;
  for (size_t i = 0; i < kFeatureCount; ++i) {
    enabled += kFeatures[i].enabledByDefault;
    EXPECT_FALSE(kFeatures[i].techPreview) << kFeatures[i].name;
    names.push_back(kFeatures[i].name);
  }
  EXPECT_EQ(kFeatureCount, 464u);
  EXPECT_EQ(enabled, 128u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "names are unique";
}

// Nothing is written, so both files are missing: each one produces the dictionary's open failure
// followed by the library's fallback line, feature file first, all at info level.
TEST_F(FeatureStateTest, MissingFilesKeepTheDefaults) {
  const std::string dir = mDir.Path();
  QuillTest::ChildResult child = QuillTest::RunInChild([&] {
    // The variable is set only in the forked child, so the test process's environment is left as
    // it was.
    setenv("KORVAN_CFG_DIR", dir.c_str(), 1);
    FeatureStateLib_Init();
    RequireDefaults();
  });
  ASSERT_EQ(child.exitCode, 0) << child.output;
  const std::string featurePath = dir + "/lumaraFeatures/lumaraFeatures.cfg";
  const std::string previewPath = dir + "/lumaraFeatures/techPreview.cfg";
  EXPECT_THAT(child.lines,
              ElementsAre(
                  std::string(kInfo) + "[dictionary.load.openFailed] Cannot open file \"" +
                      featurePath + "\": No such file or directory.",
                  std::string(kInfo) + "FeatureStateLib: Error while loading feature config file: " +
                      featurePath + ", using default feature state values.",
                  std::string(kInfo) + "[dictionary.load.openFailed] Cannot open file \"" +
                      previewPath + "\": No such file or directory.",
                  std::string(kInfo) +
                      "FeatureStateLib: Error while loading tech preview config file: " +
                      previewPath + ", using default (disabled) for all Tech Preview features."));
}

// With the variable unset, the built-in /etc/korvan folder is used; only the paths in the log are
// checked, so it does not matter whether those files exist on the host.
TEST_F(FeatureStateTest, WithoutTheVariableTheBuiltInFolderIsRead) {
  QuillTest::ChildResult child = QuillTest::RunInChild([] {
    unsetenv("KORVAN_CFG_DIR");
    FeatureStateLib_InitWithLogMode(FEATURE_STATE_LOG_CHANGES);
  });
  ASSERT_EQ(child.exitCode, 0) << child.output;
  EXPECT_THAT(child.lines,
              Contains(testing::HasSubstr("/etc/korvan/lumaraFeatures/lumaraFeatures.cfg")));
  EXPECT_THAT(child.lines, Contains(testing::HasSubstr("/etc/korvan/lumaraFeatures/techPreview.cfg")));
}

TEST_F(FeatureStateTest, FolderEndingInSlashGetsOneMore) {
  // The trailing slash is kept and another is added, so "/tmp/x/" shows up in the log as
  // "/tmp/x//lumaraFeatures/lumaraFeatures.cfg".
  const std::string dir = WriteFeatures("") + "/";
  QuillTest::ChildResult child = QuillTest::RunInChild([&] {
    setenv("KORVAN_CFG_DIR", dir.c_str(), 1);
    FeatureStateLib_InitWithLogMode(FEATURE_STATE_LOG_CHANGES);
  });
  ASSERT_EQ(child.exitCode, 0) << child.output;
  EXPECT_THAT(child.lines, Contains(std::string(kInfo) +
                                    "FeatureStateLib: reading feature states from config file: " +
                                    dir + "/lumaraFeatures/lumaraFeatures.cfg"));
}

// Values match case-insensitively and any other word leaves the feature UNSET; a feature absent
// from a file that did load, like the tenth, is also UNSET rather than at its default.
TEST_F(FeatureStateTest, ValuesIgnoreCaseAndOtherWordsUnset) {
  const std::string dir = WriteFeatures(std::string(kFeatures[0].name) + " = \"ENABLED\"\n" +
                                        kFeatures[1].name + " = \"Disabled\"\n" +
                                        kFeatures[8].name + " = \"eNaBlEd\"\n" +
                                        kFeatures[2].name + " = \"maybe\"\n");
  QuillTest::ChildResult child = QuillTest::RunInChild([&] {
    setenv("KORVAN_CFG_DIR", dir.c_str(), 1);
    FeatureStateLib_Init();
    const FeatureState expected[] = {FEATURE_STATE_ENABLED, FEATURE_STATE_DISABLED,
                                     FEATURE_STATE_UNSET};
    for (size_t i = 0; i < 3; ++i) {
      if (CurrentState(i) != expected[i]) {
        std::_Exit(1);
      }
    }
    if (CurrentState(8) != FEATURE_STATE_ENABLED || CurrentState(9) != FEATURE_STATE_UNSET) {
      std::_Exit(2);
    }
  });
  ASSERT_EQ(child.exitCode, 0) << child.output;
  // The value is logged as written in the file, without quotes and with its case kept.
  EXPECT_THAT(Matching(child.lines, " = "),
              Contains(std::string(kInfo) + "FeatureStateLib: " + kFeatures[2].name + " = maybe"));
  EXPECT_THAT(child.lines,
              Contains(std::string(kInfo) + "FeatureStateLib: " + kFeatures[0].name + " = ENABLED"));
  // The default log mode writes no "Feature" change lines.
  EXPECT_EQ(Matching(child.lines, "FeatureStateLib: Feature ").size(), 0u);
  std::vector<std::string> missing = Matching(child.lines, " = entry not in dict");
  // Four features are named in the file, and each of the rest logs an "entry not in dict" line at
  // warning level.
  EXPECT_EQ(missing.size(), kFeatureCount - 4);
  EXPECT_EQ(missing[0].substr(0, 2), kWarning);
}

// Only the ninth feature differs from its default, so it alone gets a change line; enabling the
// first, which is already on, is silent, and the per-value lines are dropped.
TEST_F(FeatureStateTest, ChangeModeLogsOnlyChanges) {
  // The ninth feature is off by default, the first on.
  ASSERT_FALSE(kFeatures[8].enabledByDefault);
  const std::string dir = WriteFeatures(std::string(kFeatures[8].name) + " = \"enabled\"\n" +
                                        kFeatures[0].name + " = \"enabled\"\n");
  QuillTest::ChildResult child = QuillTest::RunInChild([&] {
    setenv("KORVAN_CFG_DIR", dir.c_str(), 1);
    FeatureStateLib_InitWithLogMode(FEATURE_STATE_LOG_CHANGES);
  });
  ASSERT_EQ(child.exitCode, 0) << child.output;
  EXPECT_THAT(Matching(child.lines, "FeatureStateLib: Feature "),
              ElementsAre(std::string(kInfo) + "FeatureStateLib: Feature '" + kFeatures[8].name +
                          "' (default disabled) is now enabled"));
  EXPECT_TRUE(Matching(child.lines, " = enabled").empty());
  // Missing entries are still reported in this mode, one for every feature except the two in the
  // file.
  EXPECT_EQ(Matching(child.lines, "entry not in dict").size(), kFeatureCount - 2);
}

// With an empty folder, quiet mode keeps both open failures but only the tech preview fallback
// line, not the one for the feature file.
TEST_F(FeatureStateTest, QuietModeLogsOnlyLoaderTroubles) {
  const std::string dir = mDir.Path();
  QuillTest::ChildResult child = QuillTest::RunInChild([&] {
    setenv("KORVAN_CFG_DIR", dir.c_str(), 1);
    FeatureStateLib_InitWithLogMode(FEATURE_STATE_LOG_QUIET);
  });
  ASSERT_EQ(child.exitCode, 0) << child.output;
  ASSERT_EQ(child.lines.size(), 3u);
  EXPECT_THAT(child.lines[0], testing::HasSubstr("[dictionary.load.openFailed]"));
  EXPECT_THAT(child.lines[1], testing::HasSubstr("[dictionary.load.openFailed]"));
  EXPECT_THAT(child.lines[2], testing::HasSubstr("Error while loading tech preview config file"));
}

// Two threads race for the first call and a third call follows; the loader must run once, and
// later calls must neither log nor reload.
TEST_F(FeatureStateTest, LaterCallsAreSilentAndChangeNothing) {
  const std::string dir = WriteFeatures(std::string(kFeatures[0].name) + " = \"disabled\"\n");
  QuillTest::ChildResult child = QuillTest::RunInChild([&] {
    setenv("KORVAN_CFG_DIR", dir.c_str(), 1);
    std::thread racer([] { FeatureStateLib_InitWithLogMode(FEATURE_STATE_LOG_QUIET); });
    FeatureStateLib_InitWithLogMode(FEATURE_STATE_LOG_QUIET);
    racer.join();
    // Marks where the later call starts, so any line that call logs would follow this one.
    Ombrix::Logging::sDefaultLogger->Write(Ombrix::Logging::kInfo, "--- second call ---");
    // With the variable unset, a reload would read another folder and log its paths, which would
    // make a second run visible.
    unsetenv("KORVAN_CFG_DIR");
    FeatureStateLib_Init();
    // The first feature keeps the state from the file that the racing calls read.
    if (CurrentState(0) != FEATURE_STATE_DISABLED) {
      std::_Exit(1);
    }
  });
  ASSERT_EQ(child.exitCode, 0) << child.output;
  ASSERT_FALSE(child.lines.empty());
  EXPECT_EQ(child.lines.back(), "5|--- second call ---");
  // The feature file was read once, by one of the two first callers.
  EXPECT_EQ(Matching(child.lines, "tech preview config file").size(), 1u);
}

}  // namespace
