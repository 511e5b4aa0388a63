#include "tests/capture/captureTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/support/sandbox.h"

namespace QuillTest {
namespace {

struct FdCloser {
  explicit FdCloser(int fd) : value(fd) {}
  ~FdCloser() {
    if (value >= 0) close(value);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int value;
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

void RunInPrivateNamespaces(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << Errno("fork");
  if (pid == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("private namespaces");
      _exit(126);
    }
    BringLoopbackUp();
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the child did not end in time";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status << " (failures are printed above)";
}

void MountTmpfs(const std::string& path, int sizeMiB) {
  const std::string options = "size=" + std::to_string(sizeMiB) + "m,mode=0755";
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    throw std::runtime_error(Errno("mount tmpfs on " + path));
  }
}

bool WaitForMessage(const CaptureSink& sink, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (CountMessages(sink, text) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

size_t CountMessages(const CaptureSink& sink, const std::string& text) {
  size_t count = 0;
  for (const CapturedRecord& record : sink.Records()) {
    if (record.message.find(text) != std::string::npos) ++count;
  }
  return count;
}

void MakeTcpTraffic(int family, uint16_t port, const std::string& payload) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  const sockaddr* where = reinterpret_cast<const sockaddr*>(&address);
  FdCloser listener(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(listener.value, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener.value < 0 || bind(listener.value, where, length) != 0 || listen(listener.value, 4) != 0) {
    throw std::runtime_error(Errno("listen on port " + std::to_string(port)));
  }
  FdCloser client(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.value < 0 || connect(client.value, where, length) != 0) {
    throw std::runtime_error(Errno("connect to port " + std::to_string(port)));
  }
  if (send(client.value, payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size())) {
    throw std::runtime_error(Errno("send"));
  }
  shutdown(client.value, SHUT_WR);
  FdCloser server(accept(listener.value, nullptr, nullptr));
  char buffer[4096];
  while (recv(server.value, buffer, sizeof buffer, 0) > 0) {
  }
}

std::string Gunzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error(Errno("gzopen " + path));
  std::string content;
  char buffer[65536];
  int count = 0;
  while ((count = gzread(file, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<size_t>(count));
  }
  const bool clean = count == 0;
  gzclose(file);
  if (!clean) throw std::runtime_error("gzread " + path + " failed");
  return content;
}

PcapContent ReadPcapFile(const std::string& path) {
  std::string content = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0 ? Gunzip(path)
                                                                                          : ReadFile(path);
  FILE* stream = fmemopen(content.data(), content.size(), "rb");
  if (stream == nullptr) throw std::runtime_error(Errno("fmemopen"));
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* capture = pcap_fopen_offline(stream, error);
  if (capture == nullptr) {
    std::fclose(stream);
    throw std::runtime_error("pcap_fopen_offline " + path + ": " + error);
  }
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> closer(capture, pcap_close);
  PcapContent result;
  result.linkType = pcap_datalink(capture);
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  int status = 0;
  while ((status = pcap_next_ex(capture, &header, &bytes)) == 1) {
    result.records.push_back({header->caplen, header->len, std::vector<uint8_t>(bytes, bytes + header->caplen)});
  }
  if (status != PCAP_ERROR_BREAK) {
    throw std::runtime_error("reading " + path + ": " + pcap_geterr(capture));
  }
  return result;
}

}  // namespace QuillTest
