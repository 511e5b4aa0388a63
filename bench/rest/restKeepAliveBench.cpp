// Plain keep-alive GETs from 200 clients at once against the REST handler on
// a loopback HTTP service: each client sends its next request as soon as the
// answer to the last one arrived. Reports requests per second and the p50 and
// p99 latency. Bounded in requests and in time; loopback only.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>

#include "apps/quillproxy/rest/quillCtlHandler.h"
#include "ombrix/http/httpService.h"
#include "ombrix/system.h"
#include "tests/support/fakeAds.h"

namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;
using Clock = std::chrono::steady_clock;

// The 200 clients are split over the driver threads, 50 each.
constexpr int kClients = 200;
constexpr int kDriverThreads = 4;
// The budget is shared by all threads and caps the requests sent in one iteration.
constexpr int64_t kRequests = 200000;  // over all clients
constexpr auto kLongest = std::chrono::seconds(20);
constexpr char kRequest[] = "GET /quillproxy/config/clusters/all HTTP/1.1\r\nHost: localhost\r\n\r\n";

// One keep-alive connection with one request in flight.
struct Client {
  // fd holds the connection; received keeps bytes across recv calls until a whole answer is there.
  int fd = -1;
  std::string received;
  Clock::time_point sent;
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any failure throws; the driver thread's catch turns that into a failed run.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("connect to the REST service failed: ") + std::strerror(errno));
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Length of the first whole answer in text, or 0 while it is incomplete.
size_t WholeAnswer(const std::string& text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) {
    return 0;
  }
  size_t length = 0;
  const size_t field = text.find("Content-Length: ");
  if (field != std::string::npos && field < end) {
    // 16 is the length of "Content-Length: ". Only a field before the header end counts: a header
    // end at 100 with Content-Length 2 needs 106 bytes.
    length = std::stoul(text.substr(field + 16));
  }
  // An answer without Content-Length is taken as headers only, with an empty body.
  return text.size() >= end + 4 + length ? end + 4 + length : 0;
}

// Drives its share of the clients until the shared budget or the time is
// spent; appends each latency in microseconds.
void Drive(int port, int clients, std::atomic<int64_t>& budget, Clock::time_point deadline,
           std::vector<double>& micros, std::atomic<bool>& failed) {
  std::vector<Client> connections(static_cast<size_t>(clients));
  std::vector<pollfd> polls;
  for (Client& client : connections) {
    client.fd = Connect(port);
    polls.push_back({client.fd, POLLIN, 0});
  }
  const auto send = [&](Client& client) {
    client.sent = Clock::now();
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A partial send counts as
    // a failure.
    return ::send(client.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1);
  };
  int inFlight = 0;
  for (Client& client : connections) {
    // fetch_sub returns the value before the decrement, so a request is sent only while that value
    // was positive. Across all threads this caps requests at kRequests, while the counter itself
    // can go below zero.
    if (budget.fetch_sub(1) > 0 && send(client)) {
      ++inFlight;
    }
  }
  char buffer[16384];
  while (inFlight > 0 && !failed.load()) {
    // The one-second poll timeout lets the deadline be checked even when no answer arrives.
    if (Clock::now() > deadline || ::poll(polls.data(), polls.size(), 1000) < 0) {
      break;
    }
    for (size_t i = 0; i < polls.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      Client& client = connections[i];
      const ssize_t count = ::recv(client.fd, buffer, sizeof buffer, 0);
      // A count of 0 means the server closed the connection. break only leaves the for loop; the
      // while condition then sees failed and stops.
      if (count <= 0) {
        failed.store(true);
        break;
      }
      client.received.append(buffer, static_cast<size_t>(count));
      const size_t whole = WholeAnswer(client.received);
      if (whole == 0) {
        continue;
      }
      // The latency is recorded as soon as the answer is whole, before its status line is checked.
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - client.sent).count());
      if (client.received.compare(0, 12, "HTTP/1.1 200") != 0) {
        failed.store(true);
        break;
      }
      // Only the first answer is erased, so any bytes past it stay for the next one.
      client.received.erase(0, whole);
      --inFlight;
      // No new request goes out past the deadline, so inFlight drains to zero and the loop ends.
      if (budget.fetch_sub(1) > 0 && Clock::now() < deadline && send(client)) {
        ++inFlight;
      }
    }
  }
  for (const Client& client : connections) {
    ::close(client.fd);
  }
}

void BM_RestKeepAliveGets(benchmark::State& state) {
  // 200 clients and their server ends need more than a small default.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit is raised only when the hard limit allows it; 200 client ends plus their server
  // ends exceed small defaults.
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto logger = MakeRef<Ombrix::Logging::Logger>("QuillProxy", 3);
  auto pool = Ombrix::System::CreateThreadPool({1, 6, 1, 256});
  auto queue = pool->CreateWorkQueue({"quillproxy.serial.queue", 16, "", 1, nullptr});
  QuillProxy::Rest::RestResources resources;
  // The handler answers with a fixed "[]", so the measurement is mostly the HTTP and handler path.
  resources.readClusters = [](const QuillProxy::Rest::RestCall& call) {
    QuillProxy::Rest::SendJsonBody(call.response, "[]");
  };
  auto handler = MakeRef<QuillProxy::QuillCtlHandler>(logger, MakeRef<QuillTest::FakeAds>(), "", "", queue,
                                                      std::move(resources));
  Ref<Ombrix::System::ServerSocket> socket;
  Ombrix::System::GetSystemFactory().CreateServerSocket(socket);
  // Port 0 lets the system choose a free port, which is read back from the local endpoint.
  socket->Bind("127.0.0.1", 0);
  Ref<Ombrix::Http::HttpSvc> service;
  Ombrix::Http::CreateHttpSvc(*pool, socket, logger, Ombrix::Http::GetDefaultResponseHeadersDefinitions(), service);
  service->SetHandler(handler);
  service->Start();
  const std::string endpoint = service->GetLocalEndpoint();
  // The port is the text after the last ':' of the endpoint.
  const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));

  std::vector<double> all;
  double seconds = 0;
  bool failedRun = false;
  for (auto _ : state) {
    std::atomic<int64_t> budget{kRequests};
    std::atomic<bool> failed{false};
    std::vector<std::vector<double>> micros(kDriverThreads);
    std::vector<std::thread> drivers;
    const auto start = Clock::now();
    for (int t = 0; t < kDriverThreads; ++t) {
      drivers.emplace_back([&, t] {
        try {
          // An exception escaping a std::thread would end the process, so it is caught and
          // recorded in failed.
          Drive(port, kClients / kDriverThreads, budget, start + kLongest, micros[static_cast<size_t>(t)], failed);
        } catch (const std::exception&) {
          failed.store(true);
        }
      });
    }
    for (auto& driver : drivers) {
      driver.join();
    }
    // Seconds and latencies both add up over the three iterations, so req_per_s covers all runs.
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    failedRun = failedRun || failed.load();
    for (const auto& part : micros) {
      all.insert(all.end(), part.begin(), part.end());
    }
  }
  service->Stop();
  pool->Stop();
  if (failedRun || all.empty()) {
    state.SkipWithError("a client got no answer or an unexpected one");
    return;
  }
  std::sort(all.begin(), all.end());
  state.counters["requests"] = static_cast<double>(all.size());
  state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = all[all.size() / 2];
  // min keeps the index inside the vector; 200,000 latencies give index 198,000.
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
}

}  // namespace

// Real time is used because the work happens on the driver and server threads, not the benchmark's
// own thread.
BENCHMARK(BM_RestKeepAliveGets)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
