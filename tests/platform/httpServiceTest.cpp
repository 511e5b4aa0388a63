#include "ombrix/http/httpService.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ombrix/exception.h"
#include "ombrix/system.h"
#include "ombrix/threadpool.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/testSupport.h"

namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;
using Ombrix::Http::Request;
using Ombrix::Http::Response;
using Ombrix::Http::ResponseCode;
using QuillTest::HttpAnswer;
using QuillTest::HttpCall;
using QuillTest::HttpTestClient;

// Answers from a serial-queue task, as the REST handler does: echoes what it
// learnt about the request in the body.
class EchoHandler final : public Ombrix::Http::RequestHandlerMixin {
public:
  // Takes the queue on which every answer is produced.
  explicit EchoHandler(Ref<Ombrix::System::WorkQueue> queue) : mQueue(std::move(queue)) {}

  // Both methods defer to Post, so answering always happens on the serial queue rather than on the
  // thread that delivered the request.
  void HandleGet(const Ref<Request>& request, const Ref<Response>& response) override { Post(request, response); }
  void HandlePut(const Ref<Request>& request, const Ref<Response>& response) override { Post(request, response); }
  // This string is what 405 answers carry in their Allow header.
  std::string GetAllowedMethods() const override { return "GET, PUT"; }

  // Replaces the answer for the next requests.
  std::function<void(const Ref<Request>&, const Ref<Response>&)> answer = Echo;

  // Reads the body in 7-byte pieces so multi-read paths are exercised. It then echoes the method,
  // the raw target, the content type, the announced length (-1 for chunked), the body and the
  // decoded query parameters.
  static void Echo(const Ref<Request>& request, const Ref<Response>& response) {
    std::string body;
    char piece[7];
    // A negative count ends the body; a zero count appends nothing and reads again.
    for (int64_t count = 0; (count = request->Read(piece, sizeof piece)) >= 0;) {
      body.append(piece, static_cast<size_t>(count));
    }
    std::string type = "-";
    // When there is no Content-Type, type keeps "-", as the GET answers show.
    request->GetContentType(type);
    std::string text = request->GetMethod() + " " + request->GetTarget() + " type=" + type +
                       " length=" + std::to_string(request->GetContentLength()) + " body=" + body;
    // Parameters arrive decoded, so Listener=x%20y is echoed as "Listener=x y".
    for (const auto& [key, value] : request->GetQueryParams()) {
      text += " " + key + "=" + value;
    }
    // The ETag lets tests see that handler headers reach normal answers and are dropped after a
    // Reset.
    response->SetHeader("ETag", "7");
    response->SetContentType("text/plain", "");
    response->Write(text);
    response->Complete();
  }

private:
  void Post(const Ref<Request>& request, const Ref<Response>& response) {
    // The answer function is copied at post time, so replacing mHandler->answer affects only
    // requests posted afterwards.
    auto work = answer;
    mQueue->Enqueue([work, request, response] { work(request, response); });
  }

  Ref<Ombrix::System::WorkQueue> mQueue;
};

class HttpServiceTest : public ::testing::Test {
protected:
  void SetUp() override { StartService({}); }

  void TearDown() override {
    mService->Stop();
    mService = nullptr;
    mPool->Stop();
  }

  void StartService(const Ombrix::Http::HttpSvcSettings& settings) {
    // A restart stops the previous service and binds a new socket, because settings take effect
    // only when the service is created.
    if (mService) {
      mService->Stop();
    }
    Ombrix::System::GetSystemFactory().CreateServerSocket(mSocket);
    // Port 0 lets the kernel choose a free port; Endpoint reads the chosen one back from the
    // service.
    mSocket->Bind("127.0.0.1", 0);
    Ombrix::Http::CreateHttpSvc(*mPool, mSocket, mLogger, Ombrix::Http::GetDefaultResponseHeadersDefinitions(),
                                mService, settings);
    mService->SetHandler(mHandler);
    mService->Start();
  }

  std::string Endpoint() const { return mService->GetLocalEndpoint(); }

  // Members are initialised in declaration order: the pool must exist before the queue, and the
  // queue before the handler that keeps it.
  std::unique_ptr<Ombrix::System::ThreadPool> mPool = Ombrix::System::CreateThreadPool({1, 4, 1, 256});
  Ref<Ombrix::System::WorkQueue> mQueue = mPool->CreateWorkQueue({"test.serial.queue", 16, "", 1, nullptr});
  Ref<EchoHandler> mHandler = MakeRef<EchoHandler>(mQueue);
  Ref<Ombrix::Logging::Logger> mLogger = MakeRef<Ombrix::Logging::Logger>("HttpTest", 7);
  Ref<Ombrix::System::ServerSocket> mSocket;
  Ref<Ombrix::Http::HttpSvc> mService;
};

TEST_F(HttpServiceTest, AnswersFromQueueAndKeepsTheConnection) {
  HttpTestClient client(Endpoint());
  // The target keeps its %20 in the echo, while the parameter value is decoded, and the 7 is the
  // byte length of the JSON body.
  HttpCall put{"PUT", "/a/b?Listener=x%20y&replace=true", {{"Content-Type", "application/json"}}, "{\"k\":1}"};
  const HttpAnswer first = client.Call(put);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body,
            "PUT /a/b?Listener=x%20y&replace=true type=application/json length=7 body={\"k\":1} Listener=x y "
            "replace=true");
  EXPECT_EQ(first.Header("etag"), "7");
  // Cache-Control comes from the default response header definitions, not from the handler.
  EXPECT_EQ(first.Header("cache-control"), "no-store");
  EXPECT_EQ(first.Header("content-length"), std::to_string(first.body.size()));
  EXPECT_TRUE(first.keepAlive);

  // The second call reuses the same connection, which checks keep-alive; nullopt sends no body,
  // hence length=0.
  const HttpAnswer second = client.Call({"GET", "/c", {}, std::nullopt});
  EXPECT_EQ(second.body, "GET /c type=- length=0 body=");
}

TEST_F(HttpServiceTest, ChunkedBodyHasNoAnnouncedLength) {
  HttpTestClient client(Endpoint());
  client.SendRaw("PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  const auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  // Chunks 3 and 2 are joined into abcde, and with no Content-Length the announced length is -1.
  EXPECT_EQ(answer->body, "PUT /x type=- length=-1 body=abcde");
}

TEST_F(HttpServiceTest, RefusesLargeBodiesBeforeReadingThemAndGoesOnServing) {
  const std::string tooLarge = std::to_string(1024 * 1024 + 1);
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  };
  const std::vector<Case> cases{
      // Only the header is sent: the answer must not wait for the body.
      {"announced", "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + tooLarge + "\r\n\r\n", ""},
      {"announced with 100-continue",
       "PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " + tooLarge + "\r\n\r\n", ""},
      {"chunked", "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "100001\r\n" + std::string(1024 * 1024 + 1, 'a') + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case, since each refusal closes its connection.
    HttpTestClient client(Endpoint());
    client.SendRaw(c.head);
    if (!c.body.empty()) {
      client.SendRaw(c.body);
    }
    const auto answer = client.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_FALSE(answer->keepAlive);
    // After the 413 the service closes instead of reading the rest of the body.
    EXPECT_TRUE(client.WaitForClose(QuillTest::kPatience));
  }
  const std::string largest(1024 * 1024, 'b');
  const HttpAnswer fits = QuillTest::HttpRoundTrip(Endpoint(), {"PUT", "/y", {}, largest});
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body.size(), std::string("PUT /y type=- length=1048576 body=").size() + largest.size());
}

TEST_F(HttpServiceTest, ContinuesAnAnnouncedBodyThatFits) {
  HttpTestClient client(Endpoint());
  client.SendRaw("PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  const auto interim = client.ReadAnswer();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.SendRaw("abc");
  const auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "PUT /x type=- length=3 body=abc");
}

TEST_F(HttpServiceTest, StalledClientIsDisconnectedWhileOthersAreServed) {
  // Restarts with non-default settings under which a stalled or idle connection is dropped within
  // kPatience.
  StartService({200, 1024 * 1024, 16 * 1024});
  HttpTestClient stalled(Endpoint());
  // The request announces 10 bytes but sends 3, so it never completes.
  stalled.SendRaw("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  // Another client is fully served while the stalled one is still open.
  EXPECT_EQ(QuillTest::HttpRoundTrip(Endpoint(), {"GET", "/y", {}, std::nullopt}).status, 200);
  EXPECT_TRUE(stalled.WaitForClose(QuillTest::kPatience));

  // An idle keep-alive connection is closed the same way.
  HttpTestClient idle(Endpoint());
  EXPECT_EQ(idle.Call({"GET", "/z", {}, std::nullopt}).status, 200);
  EXPECT_TRUE(idle.WaitForClose(QuillTest::kPatience));
}

TEST_F(HttpServiceTest, UnansweredOrFailedRequestsGet500) {
  struct Case {
    const char* name;
    std::function<void(const Ref<Request>&, const Ref<Response>&)> answer;
  };
  const std::vector<Case> cases{
      {"response dropped", [](const Ref<Request>&, const Ref<Response>& response) { response->Write("partial"); }},
      {"reset after a partial answer",
       [](const Ref<Request>&, const Ref<Response>& response) {
         // Everything written before Reset, including the ETag and the partial body, must vanish
         // from the 500 that follows.
         response->SetHeader("ETag", "1");
         response->Write("partial");
         response->Reset();
         response->SetStatus(ResponseCode::InternalServerError);
         response->Complete();
         // A second Complete must not change the answer already produced.
         response->Complete();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before connecting; Post copies the function, so the new answer applies to this case's
    // requests.
    mHandler->answer = c.answer;
    HttpTestClient client(Endpoint());
    const HttpAnswer answer = client.Call({"GET", "/x", {}, std::nullopt});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.HasHeader("etag"));
    EXPECT_EQ(answer.Header("cache-control"), "no-store");
    // The connection still serves.
    EXPECT_EQ(client.Call({"GET", "/y", {}, std::nullopt}).status, 500);
  }
}

TEST_F(HttpServiceTest, MethodsTheHandlerLeavesAloneGet405) {
  // EchoHandler does not override these methods, so the mixin answers 405 with the text of
  // GetAllowedMethods as Allow.
  for (const char* method : {"POST", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    const HttpAnswer answer = QuillTest::HttpRoundTrip(Endpoint(), {method, "/x", {}, std::string("{}")});
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(answer.Header("allow"), "GET, PUT");
  }
}

TEST_F(HttpServiceTest, GarbageGets400AndTheConnectionCloses) {
  HttpTestClient client(Endpoint());
  client.SendRaw("NOT HTTP AT ALL\r\n\r\n");
  const auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(client.WaitForClose(QuillTest::kPatience));
}

TEST_F(HttpServiceTest, StopClosesOpenConnectionsAndDropsLateAnswers) {
  // Keeps the response alive after Stop, so completing it late exercises the dropped-answer path.
  Ref<Response> held;
  QuillTest::Counter arrived;
  mHandler->answer = [&](const Ref<Request>&, const Ref<Response>& response) {
    held = response;
    arrived.Add();
  };
  HttpTestClient client(Endpoint());
  client.SendRaw("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  // Waiting until the handler holds the request makes Stop happen while an answer is still
  // pending.
  ASSERT_TRUE(arrived.WaitFor(1));
  mService->Stop();
  EXPECT_TRUE(client.WaitForClose(QuillTest::kPatience));
  held->Complete();
  held = nullptr;
}

// The process's resident memory in KiB.
long ResidentKb() {
  // Reads VmRSS from /proc and returns -1 when no such line is found.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // substr(6) skips the six characters of "VmRSS:"; stol skips the spaces and stops before "
      // kB".
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

TEST_F(HttpServiceTest, EndlessChunkLinesAndTrailersAreRefusedWithMemoryBounded) {
  const std::string head = "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string filler;  // repeated for as long as the client may send
  };
  const std::vector<Case> cases{
      {"chunk-size line", head, "1"},
      {"chunk extension", head + "1;name=", "v"},
      {"trailer field", head + "0\r\nX-Trailer: ", "t"},
      {"trailer lines", head + "0\r\n", "X-T: t\r\n"},
  };
  // At most 64 MiB is sent per case, so a service that never answers still ends the loop.
  constexpr size_t kMostSent = 64 * 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string piece;
    while (piece.size() < 64 * 1024) {
      piece += c.filler;
    }
    HttpTestClient client(Endpoint());
    const long before = ResidentKb();
    long peak = before;
    client.SendRaw(c.start);
    // A zero-wait WaitForData stops sending as soon as the answer is readable; a throwing send
    // means the service has already closed.
    for (size_t sent = 0; sent < kMostSent && !client.WaitForData(std::chrono::milliseconds(0)); sent += piece.size()) {
      try {
        client.SendRaw(piece);
      } catch (const std::exception&) {
        break;  // closed after its answer
      }
      peak = std::max(peak, ResidentKb());
    }
    ASSERT_TRUE(client.WaitForData(QuillTest::kPatience));
    const auto answer = client.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_FALSE(answer->keepAlive);
    EXPECT_TRUE(client.WaitForClose(QuillTest::kPatience));
    // Less than 16 MiB (16*1024 KiB) of growth while up to 64 MiB streams in shows the endless
    // line is not buffered whole.
    EXPECT_LT(peak - before, 16 * 1024) << "KiB grown while the request went on";
  }
  // The service still answers normal requests after all four refusals.
  EXPECT_EQ(QuillTest::HttpRoundTrip(Endpoint(), {"GET", "/y", {}, std::nullopt}).status, 200);
}

TEST_F(HttpServiceTest, RequestsWhoseBodyCouldBeReadTwoWaysAreRefusedAndClosed) {
  QuillTest::Counter smuggledRuns;
  mHandler->answer = [&](const Ref<Request>& request, const Ref<Response>& response) {
    if (request->GetTarget() == "/smuggled") {
      smuggledRuns.Add();
    }
    EchoHandler::Echo(request, response);
  };
  // Each body is a complete GET /smuggled; if the framing were misread, the handler would run it
  // as a second request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string length = std::to_string(smuggled.size());
  const auto put = [&](const std::string& fields) { return "PUT /x HTTP/1.1\r\n" + fields + "\r\n" + smuggled; };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // A coding other than chunked as the final one, duplicate or conflicting framings, a missing or
  // repeated Host, and chunked in HTTP/1.0 get 400; a coding applied before chunked gets 501.
  const std::vector<Case> cases{
      {"gzip", put("Host: h\r\nTransfer-Encoding: gzip\r\n"), 400},
      {"chunked, then gzip", put("Host: h\r\nTransfer-Encoding: chunked, gzip\r\n"), 400},
      {"chunked and gzip in two fields", put("Host: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
       400},
      {"identity with a length", put("Host: h\r\nTransfer-Encoding: identity\r\nContent-Length: " + length + "\r\n"),
       400},
      {"chunked with a length", put("Host: h\r\nTransfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n"),
       400},
      {"chunked twice", put("Host: h\r\nTransfer-Encoding: chunked, chunked\r\n"), 400},
      {"chunked in HTTP/1.0", "PUT /x HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 400},
      {"a coding before chunked", put("Host: h\r\nTransfer-Encoding: gzip, chunked\r\n"), 501},
      {"no Host", put("Content-Length: 0\r\n"), 400},
      {"two Hosts", put("Host: h\r\nHost: i\r\nContent-Length: 0\r\n"), 400},
  };
  // All at once: each refused connection lingers a moment before it closes.
  std::vector<std::unique_ptr<HttpTestClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<HttpTestClient>(Endpoint()));
    clients.back()->SendRaw(c.request);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto answer = clients[i]->ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, cases[i].status);
    EXPECT_FALSE(answer->keepAlive);
    // A second answer on the same connection would mean the body was parsed as a request.
    EXPECT_FALSE(clients[i]->ReadAnswer()) << "the body ran as a request";
  }
  EXPECT_EQ(smuggledRuns.Get(), 0);

  // Sound framings still pass.
  struct Sound {
    const char* name;
    std::string request;
    std::string body;
  };
  // Host is not required in HTTP/1.0, and the chunked coding name matches regardless of case.
  const std::vector<Sound> sound{
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", "GET /x type=- length=0 body="},
      {"chunked in capitals", "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "PUT /x type=- length=-1 body=ab"},
  };
  for (const Sound& c : sound) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(Endpoint());
    client.SendRaw(c.request);
    const auto answer = client.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST_F(HttpServiceTest, AtTheBoundANewClientTakesThePlaceOfTheLongestIdle) {
  Ombrix::Http::HttpSvcSettings settings;
  // Three connections: busy, older and younger fill the service, so each new client forces one to
  // be evicted.
  settings.maxConnections = 3;
  StartService(settings);
  Ref<Response> held;
  QuillTest::Counter arrived;
  mHandler->answer = [&](const Ref<Request>& request, const Ref<Response>& response) {
    if (request->GetTarget() == "/hold") {
      held = response;
      arrived.Add();
      return;
    }
    EchoHandler::Echo(request, response);
  };
  const HttpCall get{"GET", "/a", {}, std::nullopt};
  HttpTestClient busy(Endpoint());
  busy.SendRaw("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(arrived.WaitFor(1));
  HttpTestClient older(Endpoint());
  EXPECT_EQ(older.Call(get).status, 200);
  HttpTestClient younger(Endpoint());
  EXPECT_EQ(younger.Call(get).status, 200);

  // The fourth client evicts older, which has been idle longest; the fifth then evicts younger.
  HttpTestClient first(Endpoint());
  EXPECT_EQ(first.Call(get).status, 200);
  EXPECT_TRUE(older.WaitForClose(QuillTest::kPatience));
  HttpTestClient second(Endpoint());
  EXPECT_EQ(second.Call(get).status, 200);
  EXPECT_TRUE(younger.WaitForClose(QuillTest::kPatience));

  // The connection whose request the handler holds was never the one to go.
  EXPECT_EQ(first.Call(get).status, 200);
  held->Complete();
  held = nullptr;
  const auto answer = busy.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// Lowers the descriptor limit of the process for its scope.
class ScopedDescriptorLimit {
public:
  // Only the soft limit is lowered; the saved values are restored by the destructor.
  explicit ScopedDescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &mSaved);
    rlimit lowered = mSaved;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &mSaved); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

private:
  rlimit mSaved{};
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILL_TEST_SANITIZED 1
#endif

TEST_F(HttpServiceTest, FailingAcceptsAreLoggedOncePerStreakAndRetriedWithBackOff) {
#if QUILL_TEST_SANITIZED
  // Its type checks open a pipe to probe memory; with no descriptor left
  // they fail and report the object as broken.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors, which this test leaves none of";
#endif
  QuillTest::ScopedCapture capture;
  const std::string endpoint = Endpoint();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is the text after the last colon of the endpoint.
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  {
    // No descriptor is free to the process: the client connects (the kernel
    // completes it) but the service cannot accept it.
    const int lowestFree = ::dup(client);
    ::close(lowestFree);
    // dup returned the lowest free number, so with that number as the limit every lower slot is
    // already taken and no new descriptor can be opened.
    ScopedDescriptorLimit limit(static_cast<rlim_t>(lowestFree));
    // Other threads hold descriptors for a moment (naming a new thread opens
    // one): keep taking the slots that come free until none has for a while.
    std::vector<int> fillers;
    // Filling continues until five rounds of 20 ms pass without any newly freed slot being taken.
    for (int quietRounds = 0; quietRounds < 5;) {
      const size_t taken = fillers.size();
      for (int filler = ::dup(client); filler >= 0; filler = ::dup(client)) {
        fillers.push_back(filler);
      }
      // Any gain resets the count of quiet rounds.
      quietRounds = fillers.size() == taken ? quietRounds + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The socket already exists, so connecting needs no new descriptor; the kernel completes it
    // even though the service cannot accept.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The limit holds until the service has failed, and then for a few retries.
    ASSERT_TRUE(capture->WaitForMessage("HTTP accept failed"));
    // The extra 500 ms lets several retries fail, so the test can check that the whole streak is
    // logged only once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const int filler : fillers) {
      ::close(filler);
    }
  }
  const std::string request = "GET /late HTTP/1.1\r\nHost: h\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error result instead of SIGPIPE.
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  pollfd entry{client, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(QuillTest::kPatience).count())), 1);
  char answer[16] = {};
  // At most 15 bytes are read, leaving a terminating zero for std::string.
  ASSERT_GT(::recv(client, answer, sizeof answer - 1, 0), 0);
  EXPECT_EQ(std::string(answer).substr(0, 12), "HTTP/1.1 200");
  ::close(client);

  size_t failures = 0;
  size_t recoveries = 0;
  std::string logged;
  for (const auto& record : capture->Records()) {
    failures += record.message.find("HTTP accept failed") != std::string::npos ? 1 : 0;
    recoveries += record.message.find("HTTP accept works again") != std::string::npos ? 1 : 0;
    logged += record.message + "\n";
  }
  EXPECT_EQ(failures, 1u) << logged;
  EXPECT_EQ(recoveries, 1u) << logged;
}

TEST(UrlDecodeTest, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* text;
    const char* decoded;  // null: refused
  };
  // A plus sign stays a plus, hex digits match regardless of case, and an escape that is cut short
  // or not hex throws.
  const Case cases[] = {
      {"plain", "plain"},   {"a%20b", "a b"}, {"%2Fx%2f", "/x/"}, {"a+b", "a+b"}, {"%41%4a%4A", "AJJ"},
      {"%", nullptr},       {"%4", nullptr},  {"%zz", nullptr},   {"ab%g0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.decoded == nullptr) {
      EXPECT_THROW(Ombrix::Http::URLDecode(c.text), Ombrix::InvalidArgumentException);
    } else {
      EXPECT_EQ(Ombrix::Http::URLDecode(c.text), c.decoded);
    }
  }
}

TEST(UrlDecodeTest, QueryStringsSplitIntoDecodedPairs) {
  using Params = std::map<std::string, std::string>;
  EXPECT_EQ(Ombrix::Http::ParseQueryString(""), Params{});
  // An empty segment is skipped, a key without '=' maps to an empty value, and a repeated key
  // keeps its first value (a=1).
  EXPECT_EQ(Ombrix::Http::ParseQueryString("a=1&&b&c=x%3Dy&a=2"), (Params{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
  EXPECT_EQ(Ombrix::Http::ParseQueryString("%41=%42"), (Params{{"A", "B"}}));
  // One broken escape makes the whole query string throw.
  EXPECT_THROW(Ombrix::Http::ParseQueryString("a=1&b=%2"), Ombrix::InvalidArgumentException);
}

}  // namespace
