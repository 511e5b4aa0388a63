// REST changes on a virtual host of 1,000 routes, through the real
// controller and resources: a route added to it, and the whole host put
// again; each change is pushed over a real ADS stream, acknowledged and
// saved. Prints p50 and p99. Where the change gate is built, also the gate
// alone on such a host. And the costliest bodies for the gate: regular
// expressions, and clusters naming large certificate files.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "apps/quillproxy/ads/adsImpl.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/rest/configurationFile.h"
#include "apps/quillproxy/rest/configurationResources.h"
#include "apps/quillproxy/rest/json/routeJson.h"
#include "apps/quillproxy/rest/quillCtlHandler.h"
#include "ombrix/http/httpService.h"
#include "ombrix/system.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/realisticRegexes.h"
#include "tests/support/testPem.h"
#include "tests/support/testSupport.h"

#if __has_include("apps/quillproxy/ads/changeGate.h")
#include "apps/quillproxy/ads/changeGate.h"
#define QUILL_BENCH_GATE 1
#endif
#if __has_include("apps/quillproxy/ads/regexCost.h")
#include "apps/quillproxy/ads/envoyValidation.h"
#include "apps/quillproxy/ads/regexCost.h"
#define QUILL_BENCH_REGEX_COST 1
#endif

namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;

constexpr int kRoutes = 1000;

std::string RouteJson(int i, const std::string& rewrite) {
  return R"({"route":{"cluster":")" + std::string(QuillProxy::ADS::kRestClusterName) + R"(","prefix_rewrite":")" +
         rewrite + R"("},"match":{"prefix":"/r)" + std::to_string(i) +
         R"("},"request_headers_to_add":[{"header":{"key":"x-route","value":"v)" + std::to_string(i) + R"("}}]})";
}

std::string HostJson(const std::string& rewrite) {
  std::string text = R"({"name":"big","domains":["big.bench"],"routes":[)";
  for (int i = 0; i < kRoutes; ++i) {
    text += (i == 0 ? "" : ",") + RouteJson(i, rewrite);
  }
  return text + "]}";
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) {
    return;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The controller with the built-in configuration, a REST endpoint with the
// real resources, and a peer that acknowledges.
class Daemon {
public:
  Daemon() {
    Ombrix::Logging::sDefaultLogger->SetLevel(Ombrix::Logging::kError);
    mMapFile = mDir.Write("endpoints.conf", "/portal local 8080\n");
    mPool = Ombrix::System::CreateThreadPool({1, 6, 1, 256});
    mQueue = mPool->CreateWorkQueue({"quillproxy.serial.queue", 16, "", 1, nullptr});
    QuillProxy::ControllerOptions options;
    options.mapFile = mMapFile;
    options.restPort = 549;
    options.httpPort = 80;
    options.httpsPort = 443;
    options.certificateFile = mDir.Write("machine.crt", "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n");
    options.privateKeyFile = mDir.Write("machine.key", "-----BEGIN PRIVATE KEY-----\nX\n-----END PRIVATE KEY-----\n");
    options.certStoreServerName = "localhost";
    options.adsAddress = "unix:" + mDir.File("ads.sock");
    QuillProxy::ControllerCollaborators collaborators;
    collaborators.factory = &Ombrix::System::GetSystemFactory();
    collaborators.adsService = QuillProxy::ADS::ProcessAdsService();
    collaborators.persisted = QuillProxy::Rest::MakeConfigurationFile(mLogger, Ombrix::System::GetSystemFactory());
    QuillProxy::ADS::HostFamilies families;
    families.ipv4Bound = true;
    families.ipv6Bound = false;
    families.resolveLocalhost = [](int) {
      QuillProxy::ADS::LocalhostAddresses addresses;
      addresses.resolved = true;
      addresses.texts = {"127.0.0.1"};
      return addresses;
    };
    collaborators.hostFamilies = families;
    collaborators.pnidLookup = [](const std::string&) { return std::string("proxy1"); };
    ::unsetenv("TESSARD_DIR");
    mController = QuillProxy::AdsImpl::Create(mLogger, options, mQueue, std::move(collaborators));
    mController->Start();
    mPeer = std::make_unique<QuillTest::AdsTestPeer>(options.adsAddress);
    mPeer->Open();
    mPeer->WaitForResponses(2);
    QuillProxy::Rest::RestResources resources;
    QuillProxy::Rest::AddConfigurationResources(resources);
    mHandler = MakeRef<QuillProxy::QuillCtlHandler>(mLogger, mController, mMapFile, "", mQueue, std::move(resources));
    Ombrix::System::GetSystemFactory().CreateServerSocket(mSocket);
    mSocket->Bind("127.0.0.1", 0);
    Ombrix::Http::CreateHttpSvc(*mPool, mSocket, mLogger, Ombrix::Http::GetDefaultResponseHeadersDefinitions(), mHttp);
    mHttp->SetHandler(mHandler);
    mHttp->Start();
    mClient = std::make_unique<QuillTest::HttpTestClient>(mHttp->GetLocalEndpoint());
    mTag = CurrentTag();
  }

  ~Daemon() {
    mClient.reset();
    mHttp->Stop();
    mPeer.reset();
    mPool->Stop();
  }

  // One PUT with the current tag; its status.
  int Put(const std::string& target, const std::string& body) {
    const auto answer = mClient->Call({"PUT", target, {{"If-Match", mTag}, {"Content-Type", "application/json"}}, body});
    // A refusal names no tag; the last one still holds.
    mTag = answer.status < 400 ? answer.Header("etag") : CurrentTag();
    return answer.status;
  }

private:
  std::string CurrentTag() {
    return mClient->Call({"GET", "/quillproxy/config/ticket?prefix=/b&uri=/b", {}, std::nullopt}).Header("etag");
  }

  QuillTest::TempDir mDir;
  std::string mMapFile;
  Ref<Ombrix::Logging::Logger> mLogger = MakeRef<Ombrix::Logging::Logger>("QuillProxy", 3);
  std::unique_ptr<Ombrix::System::ThreadPool> mPool;
  Ref<Ombrix::System::WorkQueue> mQueue;
  Ref<QuillProxy::AdsImpl> mController;
  std::unique_ptr<QuillTest::AdsTestPeer> mPeer;
  Ref<QuillProxy::QuillCtlHandler> mHandler;
  Ref<Ombrix::System::ServerSocket> mSocket;
  Ref<Ombrix::Http::HttpSvc> mHttp;
  std::unique_ptr<QuillTest::HttpTestClient> mClient;
  std::string mTag;
};

constexpr char kHost[] = "/quillproxy/config/virtual_hosts/big?listener=edge_https_v4&replace=true";

// Times each PUT that put makes; stops at the first that is not 204.
void Run(benchmark::State& state, const std::function<int(int)>& put) {
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = put(n++);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (status != 204) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      break;
    }
  }
  ReportPercentiles(state, micros);
}

void BM_RouteAddedToHostOf1000Routes(benchmark::State& state) {
  Daemon daemon;
  if (daemon.Put(kHost, HostJson("/x")) != 204) {
    state.SkipWithError("the host was not taken");
    return;
  }
  Run(state, [&](int n) {
    return daemon.Put("/quillproxy/config/routes/route?listener=edge_https_v4&virtual_host=big",
                      RouteJson(kRoutes + n, "/y"));
  });
}

void BM_HostOf1000RoutesPut(benchmark::State& state) {
  Daemon daemon;
  const std::string bodies[] = {HostJson("/x"), HostJson("/y")};
  Run(state, [&](int n) { return daemon.Put(kHost, bodies[n % 2]); });
}

// One route near the 1 MiB body cap whose header matchers each carry a
// distinct regular expression (JSON text), as many as fit, or count.
std::string RegexRoute(const std::function<std::string(int)>& regex, int count = 1 << 30) {
  constexpr size_t kBodyBytes = 1000 * 1000;
  std::string headers;
  for (int i = 0; i < count; ++i) {
    const std::string entry = std::string(i == 0 ? "" : ",") + R"({"name":"x-r)" + std::to_string(i) +
                              R"(","safe_regex_match":{"regex":")" + regex(i) + R"("}})";
    if (headers.size() + entry.size() > kBodyBytes - 200) break;
    headers += entry;
  }
  return R"({"route":{"cluster":")" + std::string(QuillProxy::ADS::kRestClusterName) +
         R"("},"match":{"prefix":"/regex","headers":[)" + headers + "]}}";
}

std::string Repeated(const std::string& piece, size_t bytes, const std::string& separator = "") {
  std::string text;
  while (text.size() + separator.size() + piece.size() <= bytes) text += (text.empty() ? "" : separator) + piece;
  return text;
}

#ifdef QUILL_BENCH_REGEX_COST
// What the expressions of a RegexRoute body cost, as a share of the bound.
double BoundShare(const std::string& body) {
  rapidjson::Document document;
  document.Parse(body.c_str(), body.size());
  QuillProxy::ADS::RegexVerdicts verdicts;
  for (const auto& header : document["match"]["headers"].GetArray()) {
    verdicts.Check(header["safe_regex_match"]["regex"].GetString());
  }
  return static_cast<double>(verdicts.SpentCost()) / static_cast<double>(QuillProxy::ADS::kMaxChangeRegexCost);
}
#endif

// The costliest bodies for the gate, each PUT as one route change:
// - expressions RE2 takes but that cost it most to read: Unicode classes
//   dropped by {0}; a mass of small distinct ones; alternations of Unicode
//   classes, which RE2 reads in more than linear time;
// - the costliest content within the bound a change's expressions are held
//   to: case-folded negated Unicode classes, which RE2 spends most on per
//   unit charged (the counts fill the bound with the present weights); and
//   as many case-folded one-letter alternations as the body cap lets in,
//   the costliest per unit of what carries no Unicode class;
// - 4,000 ordinary case-insensitive header expressions.
// One daemon for all (the process holds one ADS service); each body's
// counter is its slowest answer, in ms, with its status and, where the build
// tells it, its cost as a share of the bound.
void BM_CostliestRegexBodies(benchmark::State& state) {
  Daemon daemon;
  struct Body {
    const char* name;
    std::string text;
    double slowest = 0;
    int status = 0;
  };
  std::vector<Body> bodies;
  bodies.push_back({"unicode_dropped", RegexRoute([](int i) { return Repeated("\\\\pL{0}", 1000) + std::to_string(i); })});
  bodies.push_back({"small_distinct", RegexRoute([](int i) { return "a" + std::to_string(i); })});
  bodies.push_back({"unicode_alternation", RegexRoute([](int i) { return Repeated("\\\\pL", 1000, "|") + std::to_string(i); })});
  bodies.push_back({"bound_folded_classes", RegexRoute(
                                                [](int i) {
                                                  return "(?i)" + Repeated("[^\\\\PL]{0}", i < 27 ? 1130 : 330) +
                                                         std::to_string(i);
                                                },
                                                28)});
  bodies.push_back({"folded_letters", RegexRoute([](int i) { return "(?i)" + Repeated("k", 990, "|") + std::to_string(i); })});
  bodies.push_back({"realistic_4000", RegexRoute([](int i) {
                      return QuillTest::JsonEscapedRegex(QuillTest::RealisticHeaderRegex(i));
                    }, 4000)});
  const std::string target = "/quillproxy/config/routes/route?listener=edge_https_v4&virtual_host=local_service";
  int round = 0;
  for (auto _ : state) {
    for (Body& body : bodies) {
      // A new route each round, so a taken body is pushed each time.
      std::string text = body.text;
      text.insert(text.find("/regex") + 6, std::to_string(round++));
      const auto start = std::chrono::steady_clock::now();
      body.status = daemon.Put(target, text);
      body.slowest = std::max(
          body.slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  for (const Body& body : bodies) {
    state.counters[std::string(body.name) + "_ms"] = body.slowest;
    state.counters[std::string(body.name) + "_status"] = body.status;
#ifdef QUILL_BENCH_REGEX_COST
    state.counters[std::string(body.name) + "_bound_share"] = BoundShare(body.text);
#endif
  }
  state.counters["body_bytes"] = static_cast<double>(bodies.front().text.size());
}
BENCHMARK(BM_CostliestRegexBodies)->Iterations(3)->Unit(benchmark::kMillisecond);

// Certificates filling bytes: the leaf, then copies of authorities.
std::string ChainOf(const std::string& leaf, const std::string& authorities, size_t bytes) {
  std::string text = leaf;
  while (text.size() + authorities.size() <= bytes) text += authorities;
  return text;
}

// A self-signed certificate whose subject has entries one-letter names,
// the costliest certificate text to read per byte found.
std::string ManyNamedCertificate(int entries) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_NAME* subject = X509_get_subject_name(certificate);
  for (int i = 0; i < entries; ++i) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("a"), -1, -1, 1);
  }
  X509_set_pubkey(certificate, key);
  X509_sign(certificate, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return text;
}

// Cluster changes whose certificate files are large, each a clusters/all
// PUT of new clusters, each with a server name of its own (a TLS context
// the change has already found clean is not checked again):
// - same_file_20: 20 clusters naming one 16 MiB chain file of real
//   certificates (the leaf, then the system's CA bundle over and over);
// - two_files: two clusters with such files of their own, 15.9 MiB each;
// - costliest_names: the same with certificates whose names hold many
//   small entries.
// Each body's counters are its slowest and fastest answers, in ms, and its
// status: the first round reads every file anew, later ones may find
// verdicts kept.
void BM_LargeCertificateFiles(benchmark::State& state) {
  Daemon daemon;
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  std::string bundle = QuillTest::ReadFile("/etc/ssl/certs/ca-certificates.crt");
  if (bundle.empty()) bundle = chain.intermediate + chain.root;
  const QuillTest::TempDir files;
  const std::string key = files.Write("leaf.key", chain.leafKey);
  const size_t kFile = size_t{16} << 20;
  const std::string same = files.Write("same.crt", ChainOf(chain.leaf, bundle, kFile));
  const std::string ownA = files.Write("a.crt", ChainOf(chain.leaf, bundle, kFile - 100000));
  const std::string ownB = files.Write("b.crt", ChainOf(chain.leaf, "\n" + bundle, kFile - 100000));
  const std::string named = ManyNamedCertificate(1000);
  const std::string namedA = files.Write("named-a.crt", ChainOf(chain.leaf, named, kFile - 100000));
  const std::string namedB = files.Write("named-b.crt", ChainOf(chain.leaf, "\n" + named, kFile - 100000));
  const auto cluster = [&](const std::string& name, const std::string& chainFile) {
    return R"({"name":")" + name +
           R"(","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1","port_value":9009}}],)"
           R"("tls_context":{"common_tls_context":{"tls_certificates":[{"certificate_chain":{"filename":")" +
           chainFile + R"("},"private_key":{"filename":")" + key + R"("}}]},"sni":")" + name + R"(.bench"}})";
  };
  struct Body {
    const char* name;
    std::vector<std::string> chains;
    double slowest = 0;
    double fastest = 1e12;
    int status = 0;
  };
  std::vector<Body> bodies = {
      {"same_file_20", std::vector<std::string>(20, same)},
      {"two_files", {ownA, ownB}},
      {"costliest_names", {namedA, namedB}},
  };
  int round = 0;
  for (auto _ : state) {
    for (Body& body : bodies) {
      std::string clusters;
      for (size_t i = 0; i < body.chains.size(); ++i) {
        clusters += (i == 0 ? "" : ",") + cluster("c" + std::to_string(round) + "_" + std::to_string(i), body.chains[i]);
      }
      ++round;
      const auto start = std::chrono::steady_clock::now();
      body.status = daemon.Put("/quillproxy/config/clusters/all?replace=true", R"({"clusters":[)" + clusters + "]}");
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      body.slowest = std::max(body.slowest, ms);
      body.fastest = std::min(body.fastest, ms);
    }
  }
  for (const Body& body : bodies) {
    state.counters[std::string(body.name) + "_slowest_ms"] = body.slowest;
    state.counters[std::string(body.name) + "_fastest_ms"] = body.fastest;
    state.counters[std::string(body.name) + "_status"] = body.status;
  }
}
BENCHMARK(BM_LargeCertificateFiles)->Iterations(2)->Unit(benchmark::kMillisecond);

#ifdef QUILL_BENCH_GATE
void BM_GateOnHostOf1000Routes(benchmark::State& state) {
  rapidjson::Document document;
  const std::string text = HostJson("/x");
  document.Parse(text.c_str(), text.size());
  Ombrix::Http::VirtualHost host;
  if (!QuillProxy::Json::VirtualHostFromJson(nullptr, document, host)) {
    state.SkipWithError("the host does not read");
    return;
  }
  // On the edge HTTPS listener, as the REST PUT checks it: with the
  // sidecar's copy of each route.
  const QuillProxy::ADS::ChangePlace place{"edge_https_v4", {}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(QuillProxy::ADS::CheckVirtualHost(host, place));
  }
}
BENCHMARK(BM_GateOnHostOf1000Routes)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK(BM_RouteAddedToHostOf1000Routes)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostOf1000RoutesPut)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
