#include "apps/quillproxy/interposers.h"

#include <arpa/inet.h>
#include <dlfcn.h>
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
#include <memory>
#include <string>

#include "tests/support/sandbox.h"

#include <grpcpp/grpcpp.h>

#include "envoy/service/discovery/v3/ads.grpc.pb.h"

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

// A failed bind: a descriptor that is no socket.
int BindBadDescriptor() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  errno = 0;
  const int result = bind(-1, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return result == -1 && errno == EBADF ? 0 : -1;
}

TEST_F(BindFlagsTest, EachFamilySetsOnlyItsOwnBit) {
  struct Case {
    const char* what;
    int (*bindOnce)();
    int expectedFlags;
  };
  const Case cases[] = {
      {"IPv4", [] { return BindLoopback(AF_INET); }, 1},
      {"IPv6", [] { return BindLoopback(AF_INET6); }, 2},
      {"failed bind", &BindBadDescriptor, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.bindOnce() != 0) std::_Exit(100);
          ExitWithBindFlags();
        },
        ::testing::ExitedWithCode(c.expectedFlags), "")
        << c.what;
  }
}

// The definitions the dynamic linker hands to everyone, gRPC included, are
// the program's, not the system library's.
TEST(Interposers, AreWhatTheDynamicLinkerFinds) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  for (const char* name : {"bind", "pthread_setname_np"}) {
    void* found = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_NE(found, dlsym(libc, name)) << name << " resolves to the system library's";
  }
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "bind"), reinterpret_cast<void*>(&bind));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "pthread_setname_np"), reinterpret_cast<void*>(&pthread_setname_np));
  dlclose(libc);
}

// In a private mount namespace: /run on tmpfs and a passwd file of the test's.
void EnterPrivateRun(const std::string& passwdFile) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/korvan", 0755) != 0) {
    std::_Exit(101);
  }
  if (mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    std::_Exit(102);
  }
}

// Exits 0 when the ADS socket has mode 0700 and the expected owner.
[[noreturn]] void ExitWithAdsSocketCheck(uid_t expectedUid, gid_t expectedGid) {
  struct stat info {};
  if (stat(kAdsSocketPath, &info) != 0 || (info.st_mode & 07777) != 0700) std::_Exit(104);
  if (info.st_uid != expectedUid || info.st_gid != expectedGid) std::_Exit(105);
  if (IsIPv4Bound() || IsIPv6Bound()) std::_Exit(106);
  std::_Exit(0);
}

void BindAdsSocketDirectly() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kAdsSocketPath);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(103);
}

// The path the daemon takes: gRPC's own bind reaches the interposer.
void BindAdsSocketThroughGrpc() {
  // Kept for the server's life, which ends with the process.
  static envoy::service::discovery::v3::AggregatedDiscoveryService::Service service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + kAdsSocketPath, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  static std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) std::_Exit(103);
}

TEST_F(BindFlagsTest, AdsSocketGetsModeAndOwner) {
  QUILL_REQUIRE_NAMESPACES();
  QuillTest::TempDir dir;
  const std::string withEnvoy = dir.Write(
      "passwd-envoy", QuillTest::ReadFile("/etc/passwd") + "envoy:x:4242:4343:Envoy:/nonexistent:/usr/sbin/nologin\n");
  const std::string withoutEnvoy = dir.Write("passwd-root", "root:x:0:0:root:/root:/bin/sh\n");
  struct Case {
    const char* what;
    void (*bindAds)();
    const std::string& passwd;
    uid_t uid;
    gid_t gid;
    const char* stderrPattern;
  };
  const Case cases[] = {
      {"direct bind", &BindAdsSocketDirectly, withEnvoy, 4242, 4343, ""},
      {"gRPC server", &BindAdsSocketThroughGrpc, withEnvoy, 4242, 4343, ""},
      // Without its user the socket keeps root's ownership, and the bind still succeeds.
      {"direct bind, no envoy user", &BindAdsSocketDirectly, withoutEnvoy, 0, 0, "user envoy does not exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          EnterPrivateRun(c.passwd);
          c.bindAds();
          ExitWithAdsSocketCheck(c.uid, c.gid);
        },
        ::testing::ExitedWithCode(0), c.stderrPattern)
        << c.what;
  }
}

TEST(PthreadSetName, DoesNothingAndSucceeds) {
  char before[16] = {};
  char after[16] = {};
  prctl(PR_GET_NAME, before);
  EXPECT_EQ(pthread_setname_np(pthread_self(), "renamed"), 0);
  prctl(PR_GET_NAME, after);
  EXPECT_STREQ(before, after);
}

}  // namespace
}  // namespace QuillProxy
