#include "apps/quillproxy/interposers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/sandbox.h"

namespace QuillProxy {
namespace {

// The bind flags are process-wide and only ever set, so each case runs in a
// child process of its own and reports what it saw in its exit status.
[[noreturn]] void ExitWithBindFlags() {
  std::_Exit((IsIPv4Bound() ? 1 : 0) | (IsIPv6Bound() ? 2 : 0));
}

int BindLoopback(int family) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

class BindFlagsTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BindFlagsTest, IPv4BindSetsOnlyTheIPv4Bit) {
  EXPECT_EXIT(
      {
        if (BindLoopback(AF_INET) != 0) std::_Exit(100);
        ExitWithBindFlags();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(BindFlagsTest, IPv6BindSetsOnlyTheIPv6Bit) {
  EXPECT_EXIT(
      {
        if (BindLoopback(AF_INET6) != 0) std::_Exit(100);
        ExitWithBindFlags();
      },
      ::testing::ExitedWithCode(2), "");
}

TEST_F(BindFlagsTest, FailedBindSetsNothingAndReturnsTheFailure) {
  EXPECT_EXIT(
      {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        errno = 0;
        int result = bind(-1, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (result != -1 || errno != EBADF) std::_Exit(100);
        ExitWithBindFlags();
      },
      ::testing::ExitedWithCode(0), "");
}

// In a private mount namespace: /run on tmpfs, and optionally a passwd file
// that knows the ADS socket's user. Binds the ADS socket and exits 0 when its
// mode is 0700 and its owner is expected.
[[noreturn]] void BindAdsSocketInPrivateRun(const std::string& passwdFile, uid_t expectedUid,
                                            gid_t expectedGid) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/korvan", 0755) != 0) {
    std::_Exit(101);
  }
  if (!passwdFile.empty() && mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    std::_Exit(102);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kAdsSocketPath);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(103);
  struct stat info {};
  if (stat(kAdsSocketPath, &info) != 0 || (info.st_mode & 07777) != 0700) std::_Exit(104);
  if (info.st_uid != expectedUid || info.st_gid != expectedGid) std::_Exit(105);
  if (IsIPv4Bound() || IsIPv6Bound()) std::_Exit(106);
  std::_Exit(0);
}

TEST_F(BindFlagsTest, AdsSocketGetsModeAndOwner) {
  if (!QuillTest::CanUseNamespaces()) GTEST_SKIP() << "needs root and mount namespaces";
  QuillTest::TempDir dir;
  std::string passwd = dir.Write("passwd",
                                 QuillTest::ReadFile("/etc/passwd") +
                                     "envoy:x:4242:4343:Envoy:/nonexistent:/usr/sbin/nologin\n");
  EXPECT_EXIT(BindAdsSocketInPrivateRun(passwd, 4242, 4343), ::testing::ExitedWithCode(0), "");
}

TEST_F(BindFlagsTest, AdsSocketWithoutItsUserStillBinds) {
  if (!QuillTest::CanUseNamespaces()) GTEST_SKIP() << "needs root and mount namespaces";
  QuillTest::TempDir dir;
  std::string passwd = dir.Write("passwd", "root:x:0:0:root:/root:/bin/sh\n");
  EXPECT_EXIT(BindAdsSocketInPrivateRun(passwd, 0, 0), ::testing::ExitedWithCode(0),
              "user envoy does not exist");
}

TEST(PthreadSetName, DoesNothingAndSucceeds) {
  char before[16] = {};
  char after[16] = {};
  prctl(PR_GET_NAME, before);
  EXPECT_EQ(pthread_setname_np(pthread_self(), "renamed"), 0);
  prctl(PR_GET_NAME, after);
  EXPECT_STREQ(before, after);
}

TEST(IpLiterals, Table) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  const Case cases[] = {
      {"10.0.0.1", true, false},     {"::1", false, true},      {"0.0.0.0", true, false},
      {"::", false, true},           {"localhost", false, false}, {"10.0.0.256", false, false},
      {"fe80::1%eth0", false, false}, {"", false, false},        {"::ffff:10.0.0.1", false, true},
      {"[::1]", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPv4Literal(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPv6Literal(c.text), c.v6) << c.text;
    EXPECT_EQ(IsIpLiteral(c.text), c.v4 || c.v6) << c.text;
    EXPECT_EQ(IsNotIPv4Literal(c.text), !c.v4) << c.text;
    EXPECT_EQ(IsNotIPv6Literal(c.text), !c.v6) << c.text;
  }
}

}  // namespace
}  // namespace QuillProxy
