// A 10,000-line endpoint map reloaded by the controller: read, rebuilt,
// merged, translated and pushed to an Envoy stand-in that acknowledges every
// response. Prints the time of one reload and the process's peak RSS; the
// stand-in runs in a process of its own, as Envoy does, so its copies of the
// responses do not count.

#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "apps/quillproxy/ads/adsImpl.h"
#include "envoy/service/discovery/v3/ads.grpc.pb.h"
#include "ombrix/system.h"

namespace {

using namespace QuillProxy;
using envoy::service::discovery::v3::AggregatedDiscoveryService;
using envoy::service::discovery::v3::DiscoveryRequest;
using envoy::service::discovery::v3::DiscoveryResponse;

constexpr int kLines = 10000;

// Acknowledges every response and keeps none; writes a byte to seen for
// each.
class AcknowledgingPeer {
public:
  AcknowledgingPeer(const std::string& address, int seen)
      : mStub(AggregatedDiscoveryService::NewStub(MakeChannel(address))) {
    mContext.set_wait_for_ready(true);  // the socket may exist before the server listens
    mStream = mStub->StreamAggregatedResources(&mContext);
    for (const char* type : {EnvoyAds::kClusterTypeUrl, EnvoyAds::kListenerTypeUrl}) {
      DiscoveryRequest request;
      request.set_type_url(type);
      mStream->Write(request);
    }
    mReader = std::thread([this, seen] {
      DiscoveryResponse response;
      while (mStream->Read(&response)) {
        DiscoveryRequest ack;
        ack.set_type_url(response.type_url());
        ack.set_version_info(response.version_info());
        ack.set_response_nonce(response.nonce());
        mStream->Write(ack);
        const char one = 1;
        if (write(seen, &one, 1) != 1) {
          break;
        }
      }
    });
  }
  // Until the server goes away.
  void Wait() { mReader.join(); }

private:
  // Envoy takes responses of any size; gRPC's client default stops at 4 MB.
  static std::shared_ptr<grpc::Channel> MakeChannel(const std::string& address) {
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(-1);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
  }

  std::unique_ptr<AggregatedDiscoveryService::Stub> mStub;
  grpc::ClientContext mContext;
  std::unique_ptr<grpc::ClientReaderWriter<DiscoveryRequest, DiscoveryResponse>> mStream;
  std::thread mReader;
};

// Forked before this process starts any thread or gRPC; ends with it.
// Returns the pipe end that gets a byte per response.
int StartPeerProcess(const std::string& socketPath) {
  int seen[2];
  if (pipe(seen) != 0) {
    throw std::runtime_error("no pipe for the peer");
  }
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("cannot fork the peer");
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(seen[0]);
    struct stat status {};
    while (stat(socketPath.c_str(), &status) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      AcknowledgingPeer peer("unix:" + socketPath, seen[1]);
      peer.Wait();
    }
    _exit(0);
  }
  close(seen[1]);
  return seen[0];
}

// Half local services, half remote ones with a rewrite; shift moves every
// port so each reload really changes what Envoy gets.
void WriteMap(const std::string& path, int shift) {
  std::ofstream out(path, std::ios::trunc);
  for (int i = 0; i < kLines; ++i) {
    if (i % 2 == 0) {
      out << "/svc/" << i << " local " << (10000 + i + shift) << "\n";
    } else {
      out << "/api/" << i << " remote backend-" << i << ".example:" << (20000 + i + shift) << "/base\n";
    }
  }
}

struct Setup {
  std::string folder;
  std::string mapFile;
  std::unique_ptr<Ombrix::System::ThreadPool> pool;
  Ombrix::Ref<Ombrix::System::WorkQueue> queue;
  Ombrix::Ref<AdsImpl> controller;
  int peerSeen = -1;

  template <class Work>
  auto OnQueue(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    queue->Enqueue([&task] { task(); });
    return result.get();
  }
};

Setup& TheSetup() {
  static Setup* setup = [] {
    auto* s = new Setup;
    char pattern[] = "/tmp/controller-bench-XXXXXX";
    s->folder = mkdtemp(pattern);
    s->mapFile = s->folder + "/endpoints.conf";
    s->peerSeen = StartPeerProcess(s->folder + "/ads.sock");
    WriteMap(s->mapFile, 0);
    std::ofstream(s->folder + "/machine.crt") << "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n";
    std::ofstream(s->folder + "/machine.key") << "-----BEGIN PRIVATE KEY-----\nX\n-----END PRIVATE KEY-----\n";
    unsetenv("TESSARD_DIR");
    Ombrix::Logging::sDefaultLogger->SetLevel(Ombrix::Logging::kError);

    s->pool = Ombrix::System::CreateThreadPool(Ombrix::System::ThreadPoolSettings());
    Ombrix::System::WorkQueueSpec spec;
    spec.name = "bench.serial.queue";
    s->queue = s->pool->CreateWorkQueue(spec);

    ControllerOptions options;
    options.mapFile = s->mapFile;
    options.restPort = 549;
    options.httpPort = 80;
    options.httpsPort = 443;
    options.certificateFile = s->folder + "/machine.crt";
    options.privateKeyFile = s->folder + "/machine.key";
    options.certStoreServerName = "localhost";
    options.adsAddress = "unix:" + s->folder + "/ads.sock";

    ControllerCollaborators collaborators;
    collaborators.factory = &Ombrix::System::GetSystemFactory();
    collaborators.adsService = ADS::ProcessAdsService();
    collaborators.persisted = ADS::NoPersistedConfiguration();
    ADS::HostFamilies families;
    families.ipv4Bound = true;
    families.ipv6Bound = true;
    families.resolveLocalhost = [](int family) {
      ADS::LocalhostAddresses addresses;
      addresses.resolved = true;
      addresses.texts = {family == AF_INET6 ? "::1" : "127.0.0.1"};
      return addresses;
    };
    collaborators.hostFamilies = families;
    collaborators.pnidLookup = [](const std::string&) { return std::string("proxy1"); };

    Ombrix::Ref<Ombrix::Logging::Logger> logger;
    Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "QuillProxy", logger);
    s->controller = AdsImpl::Create(logger, options, s->queue, std::move(collaborators));
    s->controller->Start();
    s->OnQueue([] {});
    // The first state of both types.
    char seen[2];
    for (size_t got = 0; got < sizeof(seen);) {
      const ssize_t count = read(s->peerSeen, seen + got, sizeof(seen) - got);
      if (count <= 0) {
        throw std::runtime_error("the peer ended before the first state arrived");
      }
      got += static_cast<size_t>(count);
    }
    return s;
  }();
  return *setup;
}

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ReloadTenThousandLines(benchmark::State& state) {
  Setup& setup = TheSetup();
  int shift = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteMap(setup.mapFile, ++shift);
    state.ResumeTiming();
    ADS::UpdateResult result = setup.OnQueue([&setup] { return setup.controller->ReloadEndpoints(); });
    if (!result.Succeeded()) {
      state.SkipWithError(("the push failed: " + result.message).c_str());
      break;
    }
  }
  state.counters["clusters"] = static_cast<double>(setup.controller->GetEndpointsConfiguration()->GetClusters().size());
  state.counters["peak_rss_mb"] = PeakRssMb();
}
BENCHMARK(BM_ReloadTenThousandLines)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
