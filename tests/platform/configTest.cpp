/*
 * Tests the Config service over a fixed XML file and over scratch and text configs. The fixture
 * writes kXml to a temporary core.xml, creates the file config, calls Load and only then takes the
 * root View that the getters go through. Paths are slash-separated steps below the root element,
 * and a step such as if1[eth0] selects the child whose id attribute has that value. Getters return
 * false and leave their output alone when the path is missing, and throw InvalidArgumentException
 * naming path, text and file when the text does not parse; setters on a scratch config create the
 * path.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "ombrix/config.h"
#include "ombrix/exception.h"
#include "tests/support/testSupport.h"

namespace {

using namespace Ombrix::Service::Config;
using Ombrix::Ref;

// The root element's name is arbitrary since paths start below it. Rows cover whitespace around a
// number, signs, trailing junk, 2147483648 (one past the int32 maximum), an empty element, the
// uint64 maximum, a list split by commas and whitespace with an empty entry, and one interface
// with no id.
constexpr const char* kXml = R"(<?xml version="1.0"?>
<anyRoot>
  <proxy>
    <restPort> 8080 </restPort>
    <negative>-7</negative>
    <plus>+9</plus>
    <badInt>12abc</badInt>
    <tooBig>2147483648</tooBig>
    <empty></empty>
    <bigCount>18446744073709551615</bigCount>
    <name>edge-1</name>
    <ports>80, 443
      8080,,81</ports>
    <badPorts>80,x</badPorts>
  </proxy>
  <packetCapture>
    <interface id="if1[eth0]"><snapLen>96</snapLen></interface>
    <interface id="if2[eth1]"><snapLen>128</snapLen></interface>
    <interface><snapLen>1</snapLen></interface>
    <filter id="f1"/>
  </packetCapture>
</anyRoot>
)";

class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    mPath = mTemp.File("core.xml");
    std::ofstream(mPath) << kXml;
    // The file is read by Load, not at creation, so Load comes before taking the root view.
    CreateXmlFileConfig(mPath, -1, 0, mConfig);
    mConfig->Load();
    mConfig->GetRootView(mRoot);
  }

  QuillTest::TempDir mTemp;
  std::string mPath;
  Ref<Config> mConfig;
  Ref<View> mRoot;
};

TEST_F(ConfigTest, ReadsIntegers) {
  struct Case {
    const char* path;
    bool present;
    int32_t expected;
  };
  // Leading, trailing and doubled slashes are ignored, a leading + is accepted, and whitespace
  // around 8080 is trimmed.
  const Case cases[] = {
      {"proxy/restPort", true, 8080},   {"/proxy//restPort/", true, 8080}, {"proxy/negative", true, -7},
      {"proxy/plus", true, 9},          {"proxy/missing", false, 0},       {"nowhere/at/all", false, 0},
      {"packetCapture/if2[eth1]/snapLen", true, 128},
  };
  for (const Case& c : cases) {
    int32_t value = -12345;
    EXPECT_EQ(mRoot->GetInt(c.path, value), c.present) << c.path;
    // A missing path returns false and leaves the preset -12345.
    EXPECT_EQ(value, c.present ? c.expected : -12345) << c.path;
  }
}

TEST_F(ConfigTest, MalformedValuesThrowNamingPathTextAndFile) {
  struct Case {
    const char* path;
    const char* text;
  };
  // An empty element is quoted as '' in the message, so that is the text searched for.
  const Case intCases[] = {{"proxy/badInt", "12abc"}, {"proxy/tooBig", "2147483648"},
                           {"proxy/empty", "''"},     {"proxy/name", "edge-1"}};
  for (const Case& c : intCases) {
    int32_t value = 77;
    try {
      mRoot->GetInt(c.path, value);
      ADD_FAILURE() << c.path << " did not throw";
    } catch (const Ombrix::InvalidArgumentException& e) {
      const std::string text = e.GetText();
      EXPECT_NE(text.find(c.path), std::string::npos) << text;
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      EXPECT_NE(text.find(mPath), std::string::npos) << text;
    }
    // A throwing getter must not write its output.
    EXPECT_EQ(value, 77) << "the preset changed for " << c.path;
  }
  uint64_t big = 77;
  EXPECT_THROW(mRoot->GetUint64("proxy/badInt", big), Ombrix::InvalidArgumentException);
  EXPECT_EQ(big, 77u);
  // GetUint64 refuses -7 rather than wrapping it.
  EXPECT_THROW(mRoot->GetUint64("proxy/negative", big), Ombrix::InvalidArgumentException);
  int64_t signedBig = 77;
  // The uint64 maximum overflows int64 and throws rather than being cut down.
  EXPECT_THROW(mRoot->GetInt64("proxy/bigCount", signedBig), Ombrix::InvalidArgumentException);
  EXPECT_EQ(signedBig, 77);
  bool flag = false;
  // 8080 is not a boolean spelling even though 1 is.
  EXPECT_THROW(mRoot->GetBool("proxy/restPort", flag), Ombrix::InvalidArgumentException);
  std::set<int32_t> ports;
  // One bad entry fails the whole set.
  EXPECT_THROW(mRoot->GetIntSet("proxy/badPorts", ports), Ombrix::InvalidArgumentException);
}

TEST_F(ConfigTest, ReadsOtherTypes) {
  uint64_t big = 0;
  EXPECT_TRUE(mRoot->GetUint64("proxy/bigCount", big));
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
  int64_t negative = 0;
  EXPECT_TRUE(mRoot->GetInt64("proxy/negative", negative));
  EXPECT_EQ(negative, -7);

  std::string text;
  // The stored text comes back trimmed.
  EXPECT_TRUE(mRoot->GetString("proxy/restPort", text));
  EXPECT_EQ(text, "8080");
  EXPECT_FALSE(mRoot->GetString("proxy/none", text));
  // A miss leaves the earlier text in place.
  EXPECT_EQ(text, "8080");

  std::set<int32_t> ports = {1};
  // The set is replaced, not merged: the preset 1 is gone, the empty entry is skipped and the
  // values come back ordered.
  EXPECT_TRUE(mRoot->GetIntSet("proxy/ports", ports));
  EXPECT_EQ(ports, (std::set<int32_t>{80, 81, 443, 8080}));
}

TEST_F(ConfigTest, ViewsAndChildIdsFollowIdSteps) {
  Ref<View> interface;
  ASSERT_TRUE(mRoot->GetView("packetCapture/if1[eth0]", interface));
  // The view keeps the path it was opened with, and its getters take paths relative to it.
  EXPECT_EQ(interface->GetPath(), "packetCapture/if1[eth0]");
  int32_t snapLen = 0;
  EXPECT_TRUE(interface->GetInt("snapLen", snapLen));
  EXPECT_EQ(snapLen, 96);

  std::vector<std::string> ids = {"stale"};
  // The stale entry is cleared, and only interfaces with an id are listed, in document order, so
  // the one without an id is left out.
  EXPECT_TRUE(mRoot->GetChildIds("packetCapture", "interface", ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"if1[eth0]", "if2[eth1]"}));
  Ref<View> capture;
  ASSERT_TRUE(mConfig->GetView("packetCapture", capture));
  // An empty path means the view itself, and Config::GetView opens a section as the root view
  // does.
  EXPECT_TRUE(capture->GetChildIds("", "filter", ids));
  EXPECT_EQ(ids, std::vector<std::string>{"f1"});
  EXPECT_FALSE(mRoot->GetChildIds("noSection", "interface", ids));

  Ref<View> missing;
  EXPECT_FALSE(mConfig->GetView("noSection", missing));
  // A failed GetView leaves the Ref empty.
  EXPECT_FALSE(missing);
}

TEST(ScratchConfigTest, SettersCreateThePathAndGettersReadIt) {
  Ref<Config> config;
  CreateScratchConfig(config);
  Ref<View> root;
  config->GetRootView(root);

  // Setters create every missing step of the path.
  root->SetInt("ombrix/threadPool/minThreads", 3);
  root->SetUint64("a/big", 18446744073709551615u);
  root->SetBool("a/flag", true);
  root->SetString("a/name", "first");
  // A second set on the same path overwrites the first.
  root->SetString("a/name", "second");

  Ref<View> section;
  ASSERT_TRUE(config->GetView("a", section));
  // Writes through a section view land in the same tree that the root reads.
  section->SetInt("nested/level", -4);

  int32_t number = 0;
  EXPECT_TRUE(root->GetInt("ombrix/threadPool/minThreads", number));
  EXPECT_EQ(number, 3);
  EXPECT_TRUE(root->GetInt("a/nested/level", number));
  EXPECT_EQ(number, -4);
  uint64_t big = 0;
  EXPECT_TRUE(root->GetUint64("a/big", big));
  EXPECT_EQ(big, 18446744073709551615u);
  bool flag = false;
  EXPECT_TRUE(section->GetBool("flag", flag));
  EXPECT_TRUE(flag);
  std::string name;
  EXPECT_TRUE(root->GetString("a/name", name));
  EXPECT_EQ(name, "second");
}

TEST(ScratchConfigTest, ParsesBooleanSpellings) {
  Ref<Config> config;
  CreateScratchConfig(config);
  Ref<View> root;
  config->GetRootView(root);
  // Spellings are case-insensitive, and surrounding spaces are trimmed.
  const std::pair<const char*, bool> accepted[] = {{"true", true}, {"YES", true}, {"1", true}, {"On", true},
                                                   {"false", false}, {"no", false}, {"0", false},
                                                   {" off ", false}};
  for (const auto& [text, expected] : accepted) {
    root->SetString("flag", text);
    // The preset is the opposite of the expected value, so a getter that skipped writing would
    // fail.
    bool value = !expected;
    EXPECT_TRUE(root->GetBool("flag", value)) << text;
    EXPECT_EQ(value, expected) << text;
  }
  // An empty value, another digit, a plain word and a near-miss all throw.
  for (const char* text : {"", "2", "maybe", "truee"}) {
    root->SetString("flag", text);
    bool value = false;
    EXPECT_THROW(root->GetBool("flag", value), Ombrix::InvalidArgumentException) << "'" << text << "'";
  }
}

TEST(XmlConfigErrorsTest, MissingFileAndBadXmlNameThePath) {
  QuillTest::TempDir temp;
  Ref<Config> config;
  const std::string missing = temp.File("missing.xml");
  // Creation succeeds for a missing file; the error comes only from Load, with the path and the
  // system message.
  CreateXmlFileConfig(missing, -1, 0, config);
  try {
    config->Load();
    ADD_FAILURE() << "missing file loaded";
  } catch (const Ombrix::IOException& e) {
    EXPECT_EQ(e.GetText(), "Cannot read configuration file " + missing + ": No such file or directory");
  }

  const std::string broken = temp.File("broken.xml");
  std::ofstream(broken) << "<root><open></root>";
  CreateXmlFileConfig(broken, -1, 0, config);
  try {
    config->Load();
    ADD_FAILURE() << "broken XML loaded";
  } catch (const Ombrix::IOException& e) {
    // rfind(prefix, 0) == 0 checks that the message starts with the file path and the parse-error
    // prefix, since the offset varies.
    EXPECT_EQ(e.GetText().rfind(broken + ": XML parse error at offset ", 0), 0u) << e.GetText();
  }

  // A second argument of 60 or a third of 1 is refused at creation, before any reading.
  EXPECT_THROW(CreateXmlFileConfig(broken, 60, 0, config), Ombrix::InvalidArgumentException);
  EXPECT_THROW(CreateXmlFileConfig(broken, -1, 1, config), Ombrix::InvalidArgumentException);
}

TEST(XmlConfigErrorsTest, TextConfigParsesOrThrows) {
  Ref<Config> config;
  // A text config parses at once, so bad XML throws IOException from the create call itself.
  CreateXmlTextConfig("<c><log><level>6</level></log></c>", config);
  Ref<View> root;
  config->GetRootView(root);
  int32_t level = 0;
  EXPECT_TRUE(root->GetInt("log/level", level));
  EXPECT_EQ(level, 6);
  EXPECT_THROW(CreateXmlTextConfig("<c><log></c>", config), Ombrix::IOException);
}

}  // namespace
