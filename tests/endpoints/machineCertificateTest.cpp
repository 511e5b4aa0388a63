#include "apps/quillproxy/endpoints/machineCertificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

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
  // Clearing TESSARD_DIR at both ends keeps a test from inheriting a daemon from the environment
  // or from the previous test.
  void SetUp() override { unsetenv("TESSARD_DIR"); }
  void TearDown() override { unsetenv("TESSARD_DIR"); }

  void StartDaemon(const std::string& certificate, const std::string& key) {
    mDaemon.Write("machine.crt", certificate);
    mDaemon.Write("machine.key", key);
    // Writes the pair first and only then points TESSARD_DIR at the folder; setenv's last argument
    // 1 replaces any earlier value.
    setenv("TESSARD_DIR", mDaemon.Path().c_str(), 1);
  }

  // Lists every entry in the files folder other than the certificate and key, such as a .new or
  // .old name a replacement left behind; the tests expect none.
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

  // Uses "localhost" as the server name and passes no failure streak, so every failure is
  // reported.
  Ombrix::Http::TlsContext Load() {
    return LoadTlsContext(mCertificatePath, mKeyPath, "localhost", *mLogger,
                          Ombrix::System::GetSystemFactory());
  }

  QuillTest::TempDir mDaemon;
  QuillTest::TempDir mFiles;
  // Declared after mFiles, so the members are initialised in that order and File has a folder to
  // name.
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
  // An unavailable daemon logs one error with its return code and one warning about using the
  // local copy, and the local files stay as they were.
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
  // The streak lives across the loads below and decides which failures get reported.
  TessardClientWrap::FetchFailureStreak streak;
  QuillTest::ScopedCapture capture;
  const auto load = [&] {
    return LoadTlsContext(mCertificatePath, mKeyPath, "localhost", *mLogger, Ombrix::System::GetSystemFactory(),
                          &streak);
  };
  // Three failing loads in a row, reported only once in total.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(load().certificate_pem, "LOCAL CERT");
  }
  StartDaemon("NEW CERT", "NEW KEY");
  // The returning daemon's pair is used, and its return is logged once at info level across both
  // loads.
  EXPECT_EQ(load().certificate_pem, "NEW CERT");
  EXPECT_EQ(load().certificate_pem, "NEW CERT");
  // Taking the daemon down again starts a new streak. Its first failure is reported again, and the
  // local files now hold what the daemon wrote.
  unsetenv("TESSARD_DIR");
  EXPECT_EQ(load().certificate_pem, "NEW CERT");  // the copy the daemon gave last
  EXPECT_EQ(load().certificate_pem, "NEW CERT");

  const std::string failed = "Error getting machine cert from tessard. RC=" + std::to_string(TESSARD_E_UNAVAILABLE);
  const std::string ignored = "Ignoring error getting machine cert from tessard. Using local copy.";
  // One error and one warning per downtime, two downtimes in all.
  EXPECT_THAT(Messages(*capture, kError), ElementsAre(failed, failed));
  EXPECT_THAT(Messages(*capture, kWarning), ElementsAre(ignored, ignored));
  EXPECT_THAT(Messages(*capture, kInfo), ElementsAre("Machine cert from tessard available again."));
}

TEST_F(CertificateTest, UnavailableDaemonWithoutLocalCopyThrows) {
  // With no daemon and no local files there is nothing to fall back on, so loading throws.
  EXPECT_THROW(Load(), Ombrix::Exception);
}

TEST_F(CertificateTest, MissingPathsAreRefused) {
  try {
    LoadTlsContext("", mKeyPath, "localhost", *mLogger, Ombrix::System::GetSystemFactory());
    FAIL() << "no exception";
  } catch (const Ombrix::InvalidArgumentException& error) {
    // An empty certificate path is refused with InvalidArgumentException; the check below shows
    // the same for an empty key path.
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
  // Leftovers from an interrupted replacement are planted to check that a load clears them.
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
  // The key ends up with mode 0600 although the old file was 0644, so the load sets the mode
  // rather than keeping the old one.
  EXPECT_EQ(keyStat.st_mode & 07777, 0600u);
  EXPECT_THAT(Messages(*capture, kError), IsEmpty());
}

TEST_F(CertificateTest, FetchWritesFilesThatDidNotExist) {
  StartDaemon("CERT", "KEY");
  // Neither local file exists beforehand; the fetch creates both.
  Load();
  EXPECT_EQ(QuillTest::ReadFile(mCertificatePath), "CERT");
  EXPECT_EQ(QuillTest::ReadFile(mKeyPath), "KEY");
}

TEST_F(CertificateTest, ConcurrentProvidersNeverCollide) {
  StartDaemon("CERT", "KEY");
  QuillTest::ScopedCapture capture;
  auto provide = [this] {
    // Two threads each load 40 times into the same paths; a clash on the shared .new files would
    // show as an error, a wrong key or a leftover.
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
  // The folder in this path does not exist, so writing fails. The logged name ends in .new,
  // showing the content goes to a sibling file before it replaces the target.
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
  // Puts content in the folder, so the path holds more than an empty directory.
  mFiles.Write("machine.crt/keep", "x");
  QuillTest::ScopedCapture capture;
  // A failed rename is logged and not thrown, unlike a failed write. The .new file written for it
  // is removed and the folder is left in place.
  EXPECT_NO_THROW(ReplaceCertificateFile("CERT", mCertificatePath, "", *mLogger,
                                         Ombrix::System::GetSystemFactory()));
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre("Error replacing certificate file: " + mCertificatePath));
  EXPECT_TRUE(fs::is_directory(mCertificatePath));
  EXPECT_FALSE(fs::exists(mCertificatePath + ".new"));
}

TEST_F(CertificateTest, KilledReplacementLeavesAWholeFile) {
  // Different sizes and letters make a torn or mixed file differ from both versions.
  const std::string first(20000, 'a');
  const std::string second(30000, 'b');
  mFiles.Write("machine.key", first);
  for (int round = 0; round < 20; ++round) {
    // Each round forks a child that keeps replacing the key, alternating the two contents, and
    // kills it with SIGKILL after 200 microseconds plus 300 more per round, so kills land at
    // varied points.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop, so it never returns into the test code; only the kill ends
    // it.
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
    // Whatever step the kill interrupted, the key must hold one whole version.
    ASSERT_TRUE(content == first || content == second) << "round " << round << ": "
                                                         << content.size() << " bytes";
  }
  // The next replacement starts clean whatever the killed one left.
  ReplaceCertificateFile("KEY", mKeyPath, "0600", *mLogger, Ombrix::System::GetSystemFactory());
  EXPECT_EQ(QuillTest::ReadFile(mKeyPath), "KEY");
  EXPECT_THAT(LeftOvers(), IsEmpty());
}

// Whatever is planted at "<file>.new" is replaced, never written through.
TEST_F(CertificateTest, LinksAtTheNewFilesAreNotFollowed) {
  StartDaemon("NEW CERT", "NEW KEY");
  QuillTest::TempDir elsewhere;
  const std::string victim = elsewhere.Write("victim", "precious");
  const std::string dangling = elsewhere.File("created-through-a-link");
  // One link points at an existing file and one at a path that does not exist; writing through
  // either would change the first file or create the second.
  ASSERT_EQ(::symlink(victim.c_str(), (mCertificatePath + ".new").c_str()), 0);
  ASSERT_EQ(::symlink(dangling.c_str(), (mKeyPath + ".new").c_str()), 0);
  Load();
  EXPECT_EQ(QuillTest::ReadFile(victim), "precious");
  EXPECT_FALSE(fs::exists(dangling));
  EXPECT_EQ(QuillTest::ReadFile(mCertificatePath), "NEW CERT");
  EXPECT_EQ(QuillTest::ReadFile(mKeyPath), "NEW KEY");
  // The key must not be a symlink, so the link planted at its .new path was not renamed into
  // place.
  EXPECT_FALSE(fs::is_symlink(mKeyPath));
  EXPECT_THAT(LeftOvers(), IsEmpty());
}

TEST_F(CertificateTest, AKeyThatCannotBeWrittenLeavesTheOldPair) {
  StartDaemon("NEW CERT", "NEW KEY");
  mFiles.Write("machine.crt", "OLD CERT");
  // Only the key path is unwritable, inside a missing folder, while the certificate path works.
  const std::string keyPath = mFiles.File("missing/machine.key");
  QuillTest::ScopedCapture capture;
  EXPECT_THROW(LoadTlsContext(mCertificatePath, keyPath, "localhost", *mLogger, Ombrix::System::GetSystemFactory()),
               Ombrix::Exception);
  // The certificate keeps its old content and no new one is left beside it, so no part of the new
  // pair is put in place when the key cannot be written.
  EXPECT_EQ(QuillTest::ReadFile(mCertificatePath), "OLD CERT");
  EXPECT_THAT(LeftOvers(), IsEmpty()) << "no certificate waits beside the old one";
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre(HasSubstr("Exception happened while writing certificate file content. File: " + keyPath +
                                    ".new, exception: ")));
}

// Makes every open of a folder fail, as a folder sync may.
void RefuseOpeningFolders() {
  // Loads the architecture and allows everything on anything but x86-64. It then allows every
  // syscall except openat, and fails openat with EACCES only when its flags, the third argument,
  // include O_DIRECTORY.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length comes from the array size, eight instructions.
  const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter. If either step fails, the
  // process exits with code 2, which the death test counts as failure.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    std::_Exit(2);
  }
}

TEST_F(CertificateTest, AFolderThatCannotBeSyncedAfterTheRenameIsOnlyAWarning) {
  mFiles.Write("machine.crt", "OLD CERT");
  // A filter cannot be removed once set, so it is installed in EXPECT_EXIT's child process. The
  // child reports through its exit code: 0 only when the file was replaced with no error and
  // exactly one warning starting with the "replaced" text.
  EXPECT_EXIT(
      {
        QuillTest::ScopedCapture capture;
        RefuseOpeningFolders();
        ReplaceCertificateFile("NEW CERT", mCertificatePath, "", *mLogger, Ombrix::System::GetSystemFactory());
        const bool replaced = QuillTest::ReadFile(mCertificatePath) == "NEW CERT";
        const bool noError = Messages(*capture, kError).empty();
        const std::vector<std::string> warnings = Messages(*capture, kWarning);
        const bool warned = warnings.size() == 1 &&
                            warnings[0].find("Certificate file " + mCertificatePath + " replaced") == 0;
        std::_Exit(replaced && noError && warned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent also sees the new content, since the child replaced the file on disk.
  EXPECT_EQ(QuillTest::ReadFile(mCertificatePath), "NEW CERT");
  EXPECT_THAT(LeftOvers(), IsEmpty());
}

TEST_F(CertificateTest, PnidFromTheDaemonOrEmpty) {
  QuillTest::ScopedCapture capture;
  StartDaemon("CERT", "KEY");
  // With the daemon running but no pnid file, the lookup returns empty and logs the daemon's
  // not-found code.
  EXPECT_EQ(CorribUtil::GetPnid("certsrv", *mLogger), "");
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre("Unable to get TessardGetPNID for server \"certsrv\". error: " +
                          std::to_string(TESSARD_E_NOT_FOUND)));
  mDaemon.Write("pnid", "machine.example.test\n");
  // The trailing newline in the file is dropped.
  EXPECT_EQ(CorribUtil::GetPnid("certsrv", *mLogger), "machine.example.test");
}

TEST_F(CertificateTest, EntryEnumerationNeedsEntries) {
  StartDaemon("CERT", "KEY");
  CorribStoreHandle store = nullptr;
  // The store names a folder under the daemon directory, and opening it succeeds even before that
  // folder exists.
  ASSERT_EQ(CorribOpenCertStoreA("localhost", "TRUSTED_ROOTS", "", &store), TESSARD_OK);
  CorribUtil::EntryEnumeration enumeration;
  try {
    // With no entries, BeginEntryEnumeration throws with error 0 in its message, even though the
    // store opened.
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
  // With two entry files the count is 2 and a handle is set; the caller ends the enumeration with
  // CorribEndEnumEntries before closing the store.
  EXPECT_EQ(enumeration.count, 2u);
  ASSERT_NE(enumeration.handle, nullptr);
  EXPECT_EQ(CorribEndEnumEntries(enumeration.handle), TESSARD_OK);
  EXPECT_EQ(CorribCloseCertStore(store), TESSARD_OK);
}

}  // namespace
}  // namespace QuillProxy
