#include "apps/quillproxy/endpoints/machineCertificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "apps/quillproxy/endpoints/corribUtil.h"
#include "tests/endpoints/endpointsTestSupport.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

using Ombrix::Logging::kError;
using Ombrix::Logging::kInfo;
using Ombrix::Logging::kWarning;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// The certificate daemon stand-in serves this folder while the test runs;
// without one it counts as not running.
class CertificateTest : public ::testing::Test {
protected:
  void SetUp() override { unsetenv("TESSARD_DIR"); }
  void TearDown() override { unsetenv("TESSARD_DIR"); }

  void StartDaemon(const std::string& certificate, const std::string& key) {
    mDaemon.Write("machine.crt", certificate);
    mDaemon.Write("machine.key", key);
    setenv("TESSARD_DIR", mDaemon.Path().c_str(), 1);
  }

  std::vector<std::string> LeftOvers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mFiles.Path())) {
      const std::string name = entry.path().filename().string();
      if (name != "machine.crt" && name != "machine.key") {
        names.push_back(name);
      }
    }
    return names;
  }

  Ombrix::Http::TlsContext Load() {
    return LoadTlsContext(mCertificatePath, mKeyPath, "localhost", *mLogger,
                          Ombrix::System::GetSystemFactory());
  }

  QuillTest::TempDir mDaemon;
  QuillTest::TempDir mFiles;
  const std::string mCertificatePath = mFiles.File("machine.crt");
  const std::string mKeyPath = mFiles.File("machine.key");
  Ombrix::Ref<Ombrix::Logging::Logger> mLogger = MakeTestLogger();
};

TEST_F(CertificateTest, UnavailableDaemonGivesTheLocalCopy) {
  mFiles.Write("machine.crt", "LOCAL CERT");
  mFiles.Write("machine.key", "LOCAL KEY");
  QuillTest::ScopedCapture capture;
  const Ombrix::Http::TlsContext context = Load();
  EXPECT_EQ(context.certificate_pem, "LOCAL CERT");
  EXPECT_EQ(context.private_key_pem, "LOCAL KEY");
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre("Error getting machine cert from tessard. RC=" +
                          std::to_string(TESSARD_E_UNAVAILABLE)));
  EXPECT_THAT(Messages(*capture, kWarning),
              ElementsAre("Ignoring error getting machine cert from tessard. Using local copy."));
  EXPECT_EQ(QuillTest::ReadFile(mCertificatePath), "LOCAL CERT");
  EXPECT_EQ(QuillTest::ReadFile(mKeyPath), "LOCAL KEY");
  EXPECT_THAT(LeftOvers(), IsEmpty());
}

// With a streak, a daemon that stays down is reported at its first failure
// only, and its return once.
TEST_F(CertificateTest, DaemonStayingDownIsReportedOnceAndItsReturnOnce) {
  mFiles.Write("machine.crt", "LOCAL CERT");
  mFiles.Write("machine.key", "LOCAL KEY");
  TessardClientWrap::FetchFailureStreak streak;
  QuillTest::ScopedCapture capture;
  const auto load = [&] {
    return LoadTlsContext(mCertificatePath, mKeyPath, "localhost", *mLogger, Ombrix::System::GetSystemFactory(),
                          &streak);
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(load().certificate_pem, "LOCAL CERT");
  }
  StartDaemon("NEW CERT", "NEW KEY");
  EXPECT_EQ(load().certificate_pem, "NEW CERT");
  EXPECT_EQ(load().certificate_pem, "NEW CERT");
  unsetenv("TESSARD_DIR");
  EXPECT_EQ(load().certificate_pem, "NEW CERT");  // the copy the daemon gave last
  EXPECT_EQ(load().certificate_pem, "NEW CERT");

  const std::string failed = "Error getting machine cert from tessard. RC=" + std::to_string(TESSARD_E_UNAVAILABLE);
  const std::string ignored = "Ignoring error getting machine cert from tessard. Using local copy.";
  EXPECT_THAT(Messages(*capture, kError), ElementsAre(failed, failed));
  EXPECT_THAT(Messages(*capture, kWarning), ElementsAre(ignored, ignored));
  EXPECT_THAT(Messages(*capture, kInfo), ElementsAre("Machine cert from tessard available again."));
}

TEST_F(CertificateTest, UnavailableDaemonWithoutLocalCopyThrows) {
  EXPECT_THROW(Load(), Ombrix::Exception);
}

TEST_F(CertificateTest, MissingPathsAreRefused) {
  try {
    LoadTlsContext("", mKeyPath, "localhost", *mLogger, Ombrix::System::GetSystemFactory());
    FAIL() << "no exception";
  } catch (const Ombrix::InvalidArgumentException& error) {
    EXPECT_THAT(error.what(), HasSubstr("Specify ssl certificateFile andprivateKeyFile."));
  }
  EXPECT_THROW(
      LoadTlsContext(mCertificatePath, "", "localhost", *mLogger, Ombrix::System::GetSystemFactory()),
      Ombrix::InvalidArgumentException);
}

TEST_F(CertificateTest, FetchReplacesBothFilesAndClearsLeftOvers) {
  StartDaemon("NEW CERT", "NEW KEY");
  mFiles.Write("machine.crt", "OLD CERT");
  mFiles.Write("machine.key", "OLD KEY");
  mFiles.Write("machine.crt.new", "half a cert from a crash");
  mFiles.Write("machine.key.old", "an older key");
  ::chmod(mKeyPath.c_str(), 0644);
  QuillTest::ScopedCapture capture;
  const Ombrix::Http::TlsContext context = Load();
  EXPECT_EQ(context.certificate_pem, "NEW CERT");
  EXPECT_EQ(context.private_key_pem, "NEW KEY");
  EXPECT_EQ(QuillTest::ReadFile(mCertificatePath), "NEW CERT");
  EXPECT_EQ(QuillTest::ReadFile(mKeyPath), "NEW KEY");
  EXPECT_THAT(LeftOvers(), IsEmpty());
  struct stat keyStat {};
  ASSERT_EQ(::stat(mKeyPath.c_str(), &keyStat), 0);
  EXPECT_EQ(keyStat.st_mode & 07777, 0600u);
  EXPECT_THAT(Messages(*capture, kError), IsEmpty());
}

TEST_F(CertificateTest, FetchWritesFilesThatDidNotExist) {
  StartDaemon("CERT", "KEY");
  Load();
  EXPECT_EQ(QuillTest::ReadFile(mCertificatePath), "CERT");
  EXPECT_EQ(QuillTest::ReadFile(mKeyPath), "KEY");
}

TEST_F(CertificateTest, ConcurrentProvidersNeverCollide) {
  StartDaemon("CERT", "KEY");
  QuillTest::ScopedCapture capture;
  auto provide = [this] {
    for (int i = 0; i < 40; ++i) {
      const Ombrix::Http::TlsContext context = Load();
      EXPECT_EQ(context.private_key_pem, "KEY");
    }
  };
  std::thread other(provide);
  provide();
  other.join();
  EXPECT_THAT(Messages(*capture, kError), IsEmpty());
  EXPECT_THAT(LeftOvers(), IsEmpty());
}

TEST_F(CertificateTest, FailedWriteLogsAndThrows) {
  QuillTest::ScopedCapture capture;
  const std::string path = mFiles.File("missing/machine.crt");
  EXPECT_THROW(ReplaceCertificateFile("CERT", path, "", *mLogger, Ombrix::System::GetSystemFactory()),
               Ombrix::Exception);
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre(HasSubstr("Exception happened while writing certificate file content. "
                                    "File: " + path + ".new, exception: ")));
}

TEST_F(CertificateTest, FailedRenameKeepsWhatIsThere) {
  // A folder at the path cannot be replaced by a file.
  fs::create_directory(mCertificatePath);
  mFiles.Write("machine.crt/keep", "x");
  QuillTest::ScopedCapture capture;
  EXPECT_NO_THROW(ReplaceCertificateFile("CERT", mCertificatePath, "", *mLogger,
                                         Ombrix::System::GetSystemFactory()));
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre("Error replacing certificate file: " + mCertificatePath));
  EXPECT_TRUE(fs::is_directory(mCertificatePath));
  EXPECT_FALSE(fs::exists(mCertificatePath + ".new"));
}

TEST_F(CertificateTest, KilledReplacementLeavesAWholeFile) {
  const std::string first(20000, 'a');
  const std::string second(30000, 'b');
  mFiles.Write("machine.key", first);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        ReplaceCertificateFile(i % 2 == 0 ? second : first, mKeyPath, "0600", *mLogger,
                               Ombrix::System::GetSystemFactory());
      }
    }
    ::usleep(static_cast<useconds_t>(200 + round * 300));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string content = QuillTest::ReadFile(mKeyPath);
    ASSERT_TRUE(content == first || content == second) << "round " << round << ": "
                                                         << content.size() << " bytes";
  }
  // The next replacement starts clean whatever the killed one left.
  ReplaceCertificateFile("KEY", mKeyPath, "0600", *mLogger, Ombrix::System::GetSystemFactory());
  EXPECT_EQ(QuillTest::ReadFile(mKeyPath), "KEY");
  EXPECT_THAT(LeftOvers(), IsEmpty());
}

TEST_F(CertificateTest, PnidFromTheDaemonOrEmpty) {
  QuillTest::ScopedCapture capture;
  StartDaemon("CERT", "KEY");
  EXPECT_EQ(CorribUtil::GetPnid("certsrv", *mLogger), "");
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre("Unable to get TessardGetPNID for server \"certsrv\". error: " +
                          std::to_string(TESSARD_E_NOT_FOUND)));
  mDaemon.Write("pnid", "machine.example.test\n");
  EXPECT_EQ(CorribUtil::GetPnid("certsrv", *mLogger), "machine.example.test");
}

TEST_F(CertificateTest, EntryEnumerationNeedsEntries) {
  StartDaemon("CERT", "KEY");
  CorribStoreHandle store = nullptr;
  ASSERT_EQ(CorribOpenCertStoreA("localhost", "TRUSTED_ROOTS", "", &store), TESSARD_OK);
  CorribUtil::EntryEnumeration enumeration;
  try {
    CorribUtil::BeginEntryEnumeration(enumeration, store);
    ADD_FAILURE() << "no exception";
  } catch (const Ombrix::Exception& error) {
    EXPECT_STREQ(error.what(), "Unable to get certificate count from CORRIB. error: 0");
  }
  CorribCloseCertStore(store);

  mDaemon.Write("TRUSTED_ROOTS/root1.pem", "ROOT 1");
  mDaemon.Write("TRUSTED_ROOTS/root2.pem", "ROOT 2");
  ASSERT_EQ(CorribOpenCertStoreA("localhost", "TRUSTED_ROOTS", "", &store), TESSARD_OK);
  CorribUtil::BeginEntryEnumeration(enumeration, store);
  EXPECT_EQ(enumeration.count, 2u);
  ASSERT_NE(enumeration.handle, nullptr);
  EXPECT_EQ(CorribEndEnumEntries(enumeration.handle), TESSARD_OK);
  EXPECT_EQ(CorribCloseCertStore(store), TESSARD_OK);
}

}  // namespace
}  // namespace QuillProxy
