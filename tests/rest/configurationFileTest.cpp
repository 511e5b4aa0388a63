// "ProxyConfiguration.json" in temporary folders: what is written, what is
// refused on reading, the move aside of a bad file, failed and interrupted
// saves.
#include "apps/quillproxy/rest/configurationFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "ombrix/system.h"
#include "tests/support/deadlineChild.h"
#include "tests/support/sandbox.h"
#include "tests/support/testSupport.h"

namespace {

using namespace Ombrix::Http;
using QuillProxy::Rest::ConfigurationFile;
using QuillProxy::Rest::ConfigurationToFile;
using QuillProxy::Rest::ConfigurationToText;
using QuillProxy::Rest::TextToConfiguration;
using QuillTest::ReadFile;
using QuillTest::TempDir;

constexpr char kSecret[] = "TOPSECRETKEYMATERIAL";

class ConfigurationFileTest : public ::testing::Test {
protected:
  ConfigurationFileTest() {
    mPreviousSink = Ombrix::Logging::GetLogSink();
    Ombrix::Logging::SetLogSink(mSink);
    Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "QuillProxy", mLogger);
    mLogger->SetLevel(Ombrix::Logging::kTrivia);
  }
  ~ConfigurationFileTest() override { Ombrix::Logging::SetLogSink(mPreviousSink); }

  std::string Log() const {
    std::string text;
    for (const auto& record : mSink->Records()) {
      text += std::to_string(record.level) + " " + record.message + "\n";
    }
    return text;
  }

  // An edge listener whose one route keeps use_websocket false and whose
  // connection manager has no HTTP filter.
  static Ombrix::Ref<ProxyConfiguration> Sample(bool withCluster, const std::string& domain = "a.test") {
    Ombrix::Ref<ProxyConfiguration> configuration = ProxyConfiguration::Create();
    Listener listener =
        QuillProxy::ADS::MakeEdgeHttpsListener("edge_https_v4", "0.0.0.0", 8443, EnvoyFilterFlags(), std::nullopt);
    HttpConnectionManagerConfig* manager = FindConnectionManager(*FindFilterChain(listener, ConnectionSourceType::ANY));
    manager->http_filters.clear();
    RouteAction action;
    action.SetCluster("upstream");
    action.use_websocket = false;
    RouteMatch match("/app", false);
    RouteMap routes;
    Route route(action, match, std::nullopt);
    routes.emplace(match.key(), route);
    manager->route_config.virtual_hosts.emplace(
        "app", VirtualHost("app", {domain}, routes, TlsRequirementType::NONE, std::nullopt));
    configuration->AddListener(std::move(listener));
    if (withCluster) {
      Cluster cluster;
      cluster.name = "upstream";
      cluster.type = ClusterType::STRICT_DNS;
      cluster.connect_timeout = Seconds(5);
      LoadAssignment assignment;
      assignment.cluster_name = "upstream";
      assignment.endpoints = QuillProxy::ADS::MakeSingleEndpoint("backend.test", 8080);
      cluster.load_assignment = assignment;
      configuration->AddCluster(std::move(cluster));
    }
    return configuration;
  }

  std::shared_ptr<QuillTest::CaptureSink> mSink = std::make_shared<QuillTest::CaptureSink>();
  std::shared_ptr<Ombrix::Logging::LogSink> mPreviousSink;
  Ombrix::Ref<Ombrix::Logging::Logger> mLogger;
  TempDir mDir;
};

TEST_F(ConfigurationFileTest, RoundTripKeepsWhatWasSaved) {
  for (const bool withCluster : {false, true}) {
    SCOPED_TRACE(withCluster);
    const Ombrix::Ref<ProxyConfiguration> saved = Sample(withCluster);
    const std::string path = mDir.File("ProxyConfiguration.json");
    ASSERT_TRUE(ConfigurationToFile(*mLogger, *saved, path)) << Log();
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind(R"({"proxy_configuration":{"listeners":[)", 0), 0u) << text;
    EXPECT_EQ(text.find("\"clusters\"") != std::string::npos, withCluster) << text;
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "compact";

    ConfigurationFile file(mLogger, Ombrix::System::GetSystemFactory(), [] { return int64_t{0}; });
    const Ombrix::Ref<ProxyConfiguration> loaded = file.Load(path);
    ASSERT_TRUE(loaded) << Log();
    const Listener listener = loaded->GetListener("edge_https_v4");
    const HttpConnectionManagerConfig* manager = FindConnectionManager(*FindFilterChain(listener, ConnectionSourceType::ANY));
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->http_filters.empty());
    const VirtualHost& host = manager->route_config.virtual_hosts.at("app");
    ASSERT_EQ(host.routes.size(), 1u);
    EXPECT_FALSE(std::get<RouteAction>(host.routes.begin()->second.action).use_websocket);
    EXPECT_EQ(loaded->GetClusters().size(), withCluster ? 1u : 0u);
    // Reading finishes a cluster (protocol options); from then on saving and
    // loading changes nothing.
    const std::string normalised = *ConfigurationToText(*mLogger, *loaded);
    EXPECT_EQ(normalised == text, !withCluster);
    EXPECT_EQ(ConfigurationToText(*mLogger, *TextToConfiguration(*mLogger, normalised)), normalised);
  }
}

TEST_F(ConfigurationFileTest, TextsThatAreNotUtf8AreSavedSoThatTheyLoadAgain) {
  // However such a text got into the model, the saved file must load: one
  // that does not is moved aside with every change it held.
  const std::vector<std::pair<std::string, std::string>> domains{
      {"app\xed\xb0\x80.test", "app\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.test"},
      {"a\xff.test", "a\xef\xbf\xbd.test"},
      {"caf\xc3\xa9.test", "caf\xc3\xa9.test"},
  };
  for (const auto& [domain, loadedDomain] : domains) {
    SCOPED_TRACE(domain);
    const std::string path = mDir.File("ProxyConfiguration.json");
    ASSERT_TRUE(ConfigurationToFile(*mLogger, *Sample(true, domain), path)) << Log();
    ConfigurationFile file(mLogger, Ombrix::System::GetSystemFactory(), [] { return int64_t{0}; });
    const Ombrix::Ref<ProxyConfiguration> loaded = file.Load(path);
    ASSERT_TRUE(loaded) << Log();
    const Listener listener = loaded->GetListener("edge_https_v4");
    const HttpConnectionManagerConfig* manager = FindConnectionManager(*FindFilterChain(listener, ConnectionSourceType::ANY));
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->route_config.virtual_hosts.at("app").domains, std::vector<std::string>{loadedDomain});
  }
}

TEST_F(ConfigurationFileTest, RepeatedMembersAreEachRead) {
  const std::string listeners = *ConfigurationToText(*mLogger, *Sample(false));
  const std::string validListeners = listeners.substr(0, listeners.size() - 2);  // without "}}"
  const Ombrix::Ref<ProxyConfiguration> loaded = TextToConfiguration(
      *mLogger, validListeners + R"(,"clusters":[{"name":"a","connect_timeout":1}],)"
                                 R"("clusters":[{"name":"a","connect_timeout":2},{"name":"b"}]}})");
  ASSERT_TRUE(loaded) << Log();
  const ClusterMap clusters = loaded->GetClusters();
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters.at("a").connect_timeout, Seconds(1)) << "the first of a name stays";
}

TEST_F(ConfigurationFileTest, RefusesWhatIsNotAFileAndNeverLogsTheText) {
  const std::string listeners = *ConfigurationToText(*mLogger, *Sample(false));
  const std::string validListeners = listeners.substr(0, listeners.size() - 2);  // without "}}"
  struct Case {
    std::string text;
    std::string line;  // empty: no line at all
  };
  const std::vector<Case> cases{
      {"", ""},
      {"   ", "[Quillproxy FileToConfiguration REST] Invalid json received: "},
      {std::string("{\"") + kSecret, "[Quillproxy FileToConfiguration REST] Invalid json received: "},
      {"[]", "[Quillproxy FileToConfiguration REST] Invalid json received: "},
      {"{}", "[Quillproxy FileToConfiguration REST] proxy_configuration is missing"},
      {R"({"proxy_configuration":[]})", "[Quillproxy FileToConfiguration REST] Invalid proxy_configuration."},
      {R"({"proxy_configuration":{}})", "[Quillproxy FileToConfiguration REST] Missing listeners in proxy_configuration."},
      {R"({"proxy_configuration":{"listeners":[]}})",
       "[Quillproxy FileToConfiguration REST] Invalid listeners in proxy_configuration."},
      {validListeners + R"(,"clusters":[{"name":")" + kSecret + R"(","connect_timeout":"abc"}]}})",
       "[Quillproxy FileToConfiguration REST] Invalid clusters in proxy_configuration."},
      {validListeners + R"(,"clusters":[],"clusters":[{"name":")" + kSecret + R"(","connect_timeout":"abc"}]}})",
       "[Quillproxy FileToConfiguration REST] Invalid clusters in proxy_configuration."},
      {R"({"proxy_configuration":{"listeners":[{"name":"\udc00)" + std::string(kSecret) + R"("}]}})",
       "[Quillproxy FileToConfiguration REST] Invalid json received: Unpaired UTF-16 surrogate escape in a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = mSink->Records().size();
    EXPECT_FALSE(TextToConfiguration(*mLogger, c.text));
    const std::string log = Log();
    if (c.line.empty()) {
      EXPECT_EQ(mSink->Records().size(), before) << log;
    } else {
      EXPECT_NE(log.find("3 " + c.line), std::string::npos) << log;
    }
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  }
}

TEST_F(ConfigurationFileTest, PlantedFilesAreRefusedWithoutWaitingAndTooLargeOnesKept) {
  const std::string path = mDir.File("ProxyConfiguration.json");
  const std::string fifo = mDir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto plant = [&](const std::string& target) {
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  };
  const auto tooLarge = [&] {
    ::unlink(path.c_str());
    // Sparse: larger than the daemon ever saves, yet quick to make, and
    // refused before it is read.
    ASSERT_EQ(::truncate(mDir.Write("ProxyConfiguration.json", "{").c_str(),
                         static_cast<off_t>(QuillProxy::Rest::SavedFileLimit() + 1)),
              0);
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string reason;
    bool movedAside;
  };
  const Case cases[] = {
      {"link to a FIFO", [&] { plant(fifo); }, "not a regular file", false},
      {"link to an endless device", [&] { plant("/dev/zero"); }, "not a regular file", false},
      {"larger than the daemon saves", tooLarge,
       "larger than " + std::to_string(QuillProxy::Rest::SavedFileLimit()) + " bytes", true},
  };
  int64_t clock = 1797107415000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    ++clock;
    ConfigurationFile file(mLogger, Ombrix::System::GetSystemFactory(), [&] { return clock; });
    // In a child: the fault this guards against is a load that never ends.
    const QuillTest::ChildOutcome outcome = QuillTest::RunChildFor(
        [&] {
          const bool loaded = static_cast<bool>(file.Load(path));
          const std::string log = Log();
          const std::string line = "3 [Quillproxy FileToConfiguration REST] Unable to open \"" + path + "\"";
          const bool logged = log.find(line) != std::string::npos && log.find(c.reason) != std::string::npos;
          return !loaded && logged ? 0 : 1;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exitCode, 0);
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status) != 0, c.movedAside);
    EXPECT_EQ(::access((path + ".invalid-20261212T203015.00000" + std::to_string(clock % 10) + "Z").c_str(), F_OK) == 0,
              c.movedAside);
  }
  // The next save replaces the link itself; what it pointed at stays.
  plant(fifo);
  EXPECT_TRUE(ConfigurationToFile(*mLogger, *Sample(false), path)) << Log();
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

TEST_F(ConfigurationFileTest, WhatIsSavedLoadsAgainAndWhatWouldNotIsNotSaved) {
  const std::string path = mDir.File("ProxyConfiguration.json");
  const Ombrix::Ref<ProxyConfiguration> small = Sample(false);
  const Ombrix::Ref<ProxyConfiguration> large = Sample(true);
  const uint64_t largeSize = ConfigurationToText(*mLogger, *large)->size();
  ASSERT_LT(ConfigurationToText(*mLogger, *small)->size(), largeSize);
  const auto clock = [] { return int64_t{0}; };
  {
    // The bound the file is read with is the one it is written with.
    ConfigurationFile file(mLogger, Ombrix::System::GetSystemFactory(), clock, largeSize);
    ASSERT_TRUE(file.Save(path, *large)) << Log();
    const Ombrix::Ref<ProxyConfiguration> loaded = file.Load(path);
    ASSERT_TRUE(loaded) << Log();
    EXPECT_EQ(loaded->GetClusters().size(), 1u);
  }
  // One byte less: the larger configuration is not saved, and the file keeps
  // the last one that loads.
  ConfigurationFile file(mLogger, Ombrix::System::GetSystemFactory(), clock, largeSize - 1);
  ASSERT_TRUE(file.Save(path, *small)) << Log();
  const std::string kept = ReadFile(path);
  EXPECT_FALSE(file.Save(path, *large));
  EXPECT_NE(Log().find("3 [Quillproxy ConfigurationToFile REST] The configuration takes " + std::to_string(largeSize) +
                       " bytes, over the " + std::to_string(largeSize - 1) + " bytes read at start; not saved."),
            std::string::npos)
      << Log();
  EXPECT_EQ(ReadFile(path), kept);
  EXPECT_TRUE(file.Load(path)) << Log();
}

TEST_F(ConfigurationFileTest, InvalidFileIsMovedAsideNotOverwritten) {
  const std::string path = mDir.File("ProxyConfiguration.json");
  const std::string bad = R"({"proxy_configuration":{"listeners":[]}})";
  mDir.Write("ProxyConfiguration.json", bad);
  // 2026-12-12 20:30:15.000042 UTC
  ConfigurationFile file(mLogger, Ombrix::System::GetSystemFactory(), [] { return int64_t{1797107415000042}; });
  EXPECT_FALSE(file.Load(path));
  const std::string aside = path + ".invalid-20261212T203015.000042Z";
  EXPECT_EQ(ReadFile(aside), bad);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_NE(Log().find("3 [Quillproxy FileToConfiguration REST] \"" + path + "\" is invalid and was moved to \"" +
                       aside + "\""),
            std::string::npos)
      << Log();
  // The next save starts a new file; the bad one stays where it was put.
  EXPECT_TRUE(file.Save(path, *Sample(false)));
  EXPECT_EQ(ReadFile(aside), bad);

  // Missing and empty files are no reason to move anything.
  const std::string empty = mDir.Write("empty.json", "");
  EXPECT_FALSE(file.Load(empty));
  EXPECT_FALSE(file.Load(mDir.File("missing.json")));
  EXPECT_EQ(::access(empty.c_str(), F_OK), 0);
}

TEST_F(ConfigurationFileTest, SavedFileIsPrivate) {
  const std::string path = mDir.File("ProxyConfiguration.json");
  mDir.Write("ProxyConfiguration.json", "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(ConfigurationToFile(*mLogger, *Sample(true), path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ConfigurationFileTest, FailedSaveIsFalseAndKeepsTheOldFile) {
  const std::string path = mDir.File("ProxyConfiguration.json");
  mDir.Write("ProxyConfiguration.json", "old");

  // Without listeners there is nothing loadable to write.
  EXPECT_FALSE(ConfigurationToFile(*mLogger, *ProxyConfiguration::Create(), path));
  EXPECT_NE(Log().find("3 [Quillproxy ConfigurationToFile REST] No listeners found."), std::string::npos);
  EXPECT_EQ(ReadFile(path), "old");

  // The file layer failing (here: the sibling it writes first is a folder
  // with content) is a false result, not an exception.
  ASSERT_EQ(::mkdir((path + ".new").c_str(), 0700), 0);
  mDir.Write("ProxyConfiguration.json.new/x", "");
  EXPECT_FALSE(ConfigurationToFile(*mLogger, *Sample(false), path));
  EXPECT_EQ(ReadFile(path), "old");
}

TEST_F(ConfigurationFileTest, SaveIntoReadOnlyFolderIsFalse) {
  QUILL_REQUIRE_NAMESPACES();
  const std::string path = mDir.File("ProxyConfiguration.json");
  mDir.Write("ProxyConfiguration.json", "old");
  const Ombrix::Ref<ProxyConfiguration> configuration = Sample(false);
  // Root writes through permission bits: a read-only mount of the folder, in
  // a child's own mount namespace, is what refuses it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(mDir.Path().c_str(), mDir.Path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, mDir.Path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      _exit(2);
    }
    _exit(ConfigurationToFile(*mLogger, *configuration, path) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved, 2: no read-only mount";
  EXPECT_EQ(ReadFile(path), "old");
}

TEST_F(ConfigurationFileTest, KilledDuringSavesLeavesAWholeFile) {
  const std::string path = mDir.File("ProxyConfiguration.json");
  // Large enough that a save takes a while.
  const Ombrix::Ref<ProxyConfiguration> first = Sample(true, std::string(200000, 'a') + ".test");
  const Ombrix::Ref<ProxyConfiguration> second = Sample(false, std::string(300000, 'b') + ".test");
  const std::string firstText = *ConfigurationToText(*mLogger, *first);
  const std::string secondText = *ConfigurationToText(*mLogger, *second);
  ASSERT_TRUE(ConfigurationToFile(*mLogger, *first, path));
  std::mt19937 random(1212);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        ConfigurationToFile(*mLogger, i % 2 == 0 ? *second : *first, path);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string text = ReadFile(path);
    EXPECT_TRUE(text == firstText || text == secondText) << text.size();
    ConfigurationFile file(mLogger, Ombrix::System::GetSystemFactory(), [] { return int64_t{0}; });
    EXPECT_TRUE(file.Load(path));
  }
}

}  // namespace
