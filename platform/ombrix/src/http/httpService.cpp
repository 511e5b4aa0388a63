#include "ombrix/http/httpService.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

#include "ombrix/exception.h"
#include "ombrix/process.h"
#include "ombrix/stringUtil.h"

// Asio and Beast trip -Wnull-dereference once inlined here; the pointers they
// follow are never null on the paths they take.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace Ombrix {
namespace Http {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

using Message = http::request<http::string_body>;
using Answer = http::response<http::string_body>;

// How long a refused client may keep sending a body we will not read, so
// that it sees our answer before the connection closes.
constexpr auto kDrainTime = std::chrono::seconds(2);
// Pauses before accepting again after accept failed (the process out of
// descriptors, say): doubled with each failure in a row, up to the longest.
constexpr auto kFirstAcceptRetryDelay = std::chrono::milliseconds(20);
constexpr auto kLongestAcceptRetryDelay = std::chrono::milliseconds(1000);
// What a connection reads ahead of the parser at most.
constexpr size_t kReadChunkBytes = 64 * 1024;

// The parser limits the header block and the body, but not a chunk-size
// line, its extensions or the trailer: without a cap on the buffer those
// would grow for as long as the client sends.
size_t ReadBufferLimit(const HttpSvcSettings& settings) {
  return 2 * static_cast<size_t>(settings.maxHeaderBytes) + kReadChunkBytes;
}

// The settings' bound, at most a quarter of the descriptor limit.
size_t ConnectionBound(const HttpSvcSettings& settings) {
  size_t bound = std::max<uint32_t>(settings.maxConnections, 1);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    bound = std::min<size_t>(bound, std::max<rlim_t>(limit.rlim_cur / 4, 1));
  }
  return bound;
}

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The codings of every Transfer-Encoding field, in order, without
// parameters and empty list elements.
std::vector<std::string> TransferCodings(const http::request_parser<http::string_body>::value_type& header) {
  std::vector<std::string> codings;
  const auto fields = header.equal_range(http::field::transfer_encoding);
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view value(field->value().data(), field->value().size());
    while (!value.empty()) {
      const size_t comma = std::min(value.find(','), value.size());
      std::string_view element = value.substr(0, comma);
      element = element.substr(0, std::min(element.find(';'), element.size()));
      value.remove_prefix(std::min(comma + 1, value.size()));
      std::string coding = StringUtil::Trim(element);
      if (!coding.empty()) {
        codings.push_back(std::move(coding));
      }
    }
  }
  return codings;
}

// Why a request's framing cannot be trusted, as the status to refuse it
// with; nothing when it can. A body whose end the parser and another hop
// could see differently would let its bytes run as a further request.
std::optional<ResponseCode> FramingFault(const http::request_parser<http::string_body>::value_type& header) {
  const size_t hosts = header.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
    return ResponseCode::BadRequest;
  }
  if (header.count(http::field::transfer_encoding) == 0) {
    return std::nullopt;
  }
  if (header.version() < 11 || header.count(http::field::content_length) != 0) {
    return ResponseCode::BadRequest;
  }
  const std::vector<std::string> codings = TransferCodings(header);
  if (codings.empty() || !StringUtil::CompareIgnoringCase(codings.back(), "chunked")) {
    return ResponseCode::BadRequest;
  }
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (StringUtil::CompareIgnoringCase(codings[i], "chunked")) {
      return ResponseCode::BadRequest;
    }
  }
  // Framed soundly, but in a coding this service cannot undo.
  if (codings.size() > 1) {
    return static_cast<ResponseCode>(501);
  }
  return std::nullopt;
}

Answer MakeAnswer(ResponseCode status, unsigned version, const ResponseHeadersDefinitions& headers) {
  Answer answer{static_cast<http::status>(status), version};
  for (const auto& [name, value] : headers) {
    answer.set(name, value);
  }
  return answer;
}

class Session;

// What the acceptor and every connection of one service share.
struct ServiceCore {
  ServiceCore(net::io_context& context, Ref<Logging::Logger> serviceLogger, ResponseHeadersDefinitions headers,
              HttpSvcSettings serviceSettings)
      : io(context),
        logger(std::move(serviceLogger)),
        defaultHeaders(std::move(headers)),
        settings(serviceSettings),
        acceptor(net::make_strand(context)),
        retryTimer(acceptor.get_executor()) {}

  void Accept(const std::shared_ptr<ServiceCore>& self);
  void RetryAccept(const std::shared_ptr<ServiceCore>& self, const beast::error_code& ec);
  // Registers session, first making room at the bound; false when every
  // connection is busy with a request and the session must go.
  bool Admit(const std::shared_ptr<Session>& session);
  void Unregister(const Session* session);
  std::vector<std::shared_ptr<Session>> Sessions();

  net::io_context& io;
  const Ref<Logging::Logger> logger;
  const ResponseHeadersDefinitions defaultHeaders;
  const HttpSvcSettings settings;
  Ref<RequestHandlerMixin> handler;  // set before Start, read-only after
  std::atomic<bool> stopped{false};
  // Used on the acceptor's strand only.
  tcp::acceptor acceptor;
  net::steady_timer retryTimer;
  std::chrono::milliseconds retryDelay = kFirstAcceptRetryDelay;
  uint64_t failedAccepts = 0;  // in a row

  size_t connectionBound = 1;  // set at Start
  std::mutex sessionsMutex;    // guards sessions and atBound
  std::list<std::weak_ptr<Session>> sessions;
  bool atBound = false;  // logged once each time the bound is reached
};

// One connection: reads a request, hands it to the handler, waits for the
// response to be completed, writes it, and reads the next one (keep-alive).
// Every member is used on the connection's strand only.
class Session final : public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, std::shared_ptr<ServiceCore> core)
      : mStream(std::move(socket)), mCore(std::move(core)), mBuffer(ReadBufferLimit(mCore->settings)) {
    beast::error_code ignored;
    const tcp::endpoint remote = mStream.socket().remote_endpoint(ignored);
    mPeer = remote.address().to_string() + ":" + std::to_string(remote.port());
  }

  void Start() {
    net::dispatch(mStream.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // From any thread: sends answer unless the connection closed meanwhile.
  void PostAnswer(Answer answer) {
    net::post(mStream.get_executor(),
              [self = shared_from_this(), answer = std::move(answer)]() mutable { self->Send(std::move(answer)); });
  }

  // From any thread.
  void PostClose(std::function<void()> done) {
    net::post(mStream.get_executor(), [self = shared_from_this(), done = std::move(done)] {
      self->Close();
      done();
    });
  }

  // From any thread: closes the connection to make room for a new one,
  // unless a request arrived meanwhile.
  void PostEvict() {
    net::post(mStream.get_executor(), [self = shared_from_this()] {
      if (self->mBusy.load()) {
        self->mEvicting.store(false);
        return;
      }
      OMBRIX_LOG(*self->mCore->logger, Logging::kVerbose,
                 "Closing the HTTP connection from %1 to make room for a new one", self->mPeer);
      self->Close();
    });
  }

  // Read by the acceptor to choose which connection makes room.
  bool IsBusy() const { return mBusy.load(); }
  int64_t IdleSince() const { return mIdleSince.load(); }
  // True for the one caller that marks the session for eviction.
  bool MarkEvicting() { return !mEvicting.exchange(true); }
  bool IsEvicting() const { return mEvicting.load(); }

private:
  void ReadHeader() {
    if (mClosed) {
      return;
    }
    mIdleSince.store(SteadyNow());
    mBusy.store(false);
    mParser.emplace();
    mParser->header_limit(mCore->settings.maxHeaderBytes);
    mParser->body_limit(mCore->settings.maxBodyBytes);
    mStream.expires_after(std::chrono::milliseconds(mCore->settings.requestTimeoutMs));
    http::async_read_header(mStream, mBuffer, *mParser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      OnReadError(ec);
      return;
    }
    if (const auto fault = FramingFault(mParser->get())) {
      OMBRIX_LOG(*mCore->logger, Logging::kVerbose, "HTTP request with unsound framing from %1: %2", mPeer,
                 StringUtil::LogSafe(std::string(mParser->get().method_string()) + " " +
                                     std::string(mParser->get().target())));
      Refuse(*fault);
      return;
    }
    const auto announced = mParser->content_length();
    if (announced && *announced > mCore->settings.maxBodyBytes) {
      Refuse(ResponseCode::PayloadTooLarge);
      return;
    }
    const auto& header = mParser->get();
    const auto expect = header.find(http::field::expect);
    if (expect != header.end() && beast::iequals(expect->value(), "100-continue") && !mParser->is_done()) {
      SendContinue(header.version());
      return;
    }
    ReadBody();
  }

  void SendContinue(unsigned version) {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version);
    http::async_write(mStream, *interim, [self = shared_from_this(), interim](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->ReadBody();
    });
  }

  void ReadBody() {
    http::async_read(mStream, mBuffer, *mParser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      Refuse(ResponseCode::PayloadTooLarge);
    } else if (ec == http::error::header_limit) {
      Refuse(static_cast<ResponseCode>(431));
    } else if (ec == beast::error::timeout) {
      // A request begun but not finished in time is worth a line; an idle
      // keep-alive connection timing out is not.
      if (mBuffer.size() > 0 || mParser->got_some()) {
        OMBRIX_LOG(*mCore->logger, Logging::kInfo, "HTTP request from %1 not received in time; closing the connection",
                   mPeer);
      }
      Close();
    } else if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
               ec == net::error::connection_reset || ec == http::error::partial_message) {
      Close();
    } else {
      // A message that is not HTTP gets an answer it can understand.
      OMBRIX_LOG(*mCore->logger, Logging::kVerbose, "Bad HTTP request from %1: %2", mPeer, ec.message());
      Refuse(ResponseCode::BadRequest);
    }
  }

  void OnBody(beast::error_code ec) {
    if (ec) {
      OnReadError(ec);
      return;
    }
    // The handler may take its time (a queue ahead of it); the request
    // arrived whole, so only the write is timed from now on.
    mStream.expires_never();
    mBusy.store(true);
    Dispatch(mParser->release());
  }

  void Dispatch(Message message);

  void Send(Answer answer) {
    if (mClosed) {
      return;
    }
    mAnswer = std::move(answer);
    mStream.expires_after(std::chrono::milliseconds(mCore->settings.requestTimeoutMs));
    http::async_write(mStream, mAnswer, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(beast::error_code ec) {
    if (ec) {
      Close();
      return;
    }
    if (mAnswer.need_eof()) {
      Drain();
      return;
    }
    ReadHeader();
  }

  // Answers without reading the rest of the request, then closes.
  void Refuse(ResponseCode status) {
    Answer answer = MakeAnswer(status, mParser && mParser->is_header_done() ? mParser->get().version() : 11,
                               mCore->defaultHeaders);
    answer.keep_alive(false);
    answer.prepare_payload();
    Send(std::move(answer));
  }

  // Stops sending, then discards what the client still sends for a short
  // while: closing with unread data would reset the connection and could
  // destroy our answer before the client read it.
  void Drain() {
    // Nothing more to serve here: the first to make room for a new client.
    mBusy.store(false);
    mIdleSince.store(0);
    beast::error_code ignored;
    mStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    mStream.expires_after(kDrainTime);
    DrainSome();
  }

  void DrainSome() {
    mStream.async_read_some(net::buffer(mDiscard), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->DrainSome();
    });
  }

  void Close() {
    if (mClosed) {
      return;
    }
    mClosed = true;
    beast::error_code ignored;
    mStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    mStream.close();
    mCore->Unregister(this);
  }

  beast::tcp_stream mStream;
  std::shared_ptr<ServiceCore> mCore;
  std::string mPeer;
  beast::flat_buffer mBuffer;
  std::optional<http::request_parser<http::string_body>> mParser;
  Answer mAnswer;
  std::array<char, 4096> mDiscard{};
  bool mClosed = false;
  // Written on the strand, read by the acceptor.
  std::atomic<bool> mBusy{false};        // a request is with the handler or being answered
  std::atomic<int64_t> mIdleSince{0};    // steady time of the last answer (or the accept)
  std::atomic<bool> mEvicting{false};
};

class RequestImpl final : public Request {
public:
  explicit RequestImpl(Message message)
      : mMessage(std::move(message)),
        mMethod(mMessage.method_string()),
        mTarget(mMessage.target()) {}

  const std::string& GetMethod() const override { return mMethod; }
  const std::string& GetTarget() const override { return mTarget; }

  bool GetContentType(std::string& out) const override { return GetHeader("Content-Type", out); }

  int64_t GetContentLength() const override {
    const auto length = mMessage.find(http::field::content_length);
    if (length != mMessage.end()) {
      // The parser accepted it, so it is plain decimal that fits 64 bits.
      return static_cast<int64_t>(std::stoull(std::string(length->value())));
    }
    return mMessage.chunked() ? -1 : 0;
  }

  bool GetHeader(const std::string& name, std::string& out) const override {
    const auto found = mMessage.find(name);
    if (found == mMessage.end()) {
      return false;
    }
    out = std::string(found->value());
    return true;
  }

  std::map<std::string, std::string> GetQueryParams() const override {
    const size_t mark = mTarget.find('?');
    if (mark == std::string::npos) {
      return {};
    }
    return ParseQueryString(std::string_view(mTarget).substr(mark + 1));
  }

  // Cut and escaped: the target is the client's text.
  std::string ToString() const override { return StringUtil::LogSafe(mMethod + " " + mTarget); }

  int64_t Read(char* buffer, size_t size) override {
    const std::string& body = mMessage.body();
    if (mOffset >= body.size()) {
      return -1;
    }
    const size_t count = std::min(size, body.size() - mOffset);
    std::copy_n(body.data() + mOffset, count, buffer);
    mOffset += count;
    return static_cast<int64_t>(count);
  }

private:
  const Message mMessage;
  const std::string mMethod;
  const std::string mTarget;
  size_t mOffset = 0;
};

class ResponseImpl final : public Response {
public:
  ResponseImpl(std::shared_ptr<Session> session, const Message& request, const ServiceCore& core)
      : mSession(std::move(session)),
        mVersion(request.version()),
        mKeepAlive(request.keep_alive()),
        mDefaultHeaders(core.defaultHeaders),
        mAnswer(MakeAnswer(ResponseCode::Ok, mVersion, mDefaultHeaders)) {}

  void SetStatus(ResponseCode status) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer.result(static_cast<unsigned>(status));
  }
  void SetHeader(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer.set(name, value);
  }
  void RemoveHeader(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer.erase(name);
  }
  void SetContentType(const std::string& type, const std::string& charset) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer.set(http::field::content_type, charset.empty() ? type : type + "; charset=" + charset);
  }
  void SetContentLength(int64_t) override {
    // The body written is what is sent; its own length is announced.
  }
  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer.body().append(data);
  }
  void Reset() override {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer = MakeAnswer(ResponseCode::Ok, mVersion, mDefaultHeaders);
  }
  void Complete() override {
    std::lock_guard<std::mutex> lock(mMutex);
    CompleteLocked();
  }
  bool IsCompleted() const override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCompleted;
  }

private:
  ~ResponseImpl() override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mCompleted) {
      mAnswer = MakeAnswer(ResponseCode::InternalServerError, mVersion, mDefaultHeaders);
      CompleteLocked();
    }
  }

  void CompleteLocked() {
    if (mCompleted) {
      return;
    }
    mCompleted = true;
    mAnswer.keep_alive(mKeepAlive);
    mAnswer.prepare_payload();
    mSession->PostAnswer(std::move(mAnswer));
  }

  const std::shared_ptr<Session> mSession;
  const unsigned mVersion;
  const bool mKeepAlive;
  const ResponseHeadersDefinitions& mDefaultHeaders;  // the core's, which the session keeps alive
  mutable std::mutex mMutex;  // guards mAnswer and mCompleted
  Answer mAnswer;
  bool mCompleted = false;
};

void Session::Dispatch(Message message) {
  const http::verb method = message.method();
  Ref<Response> response(new ResponseImpl(shared_from_this(), message, *mCore));
  Ref<Request> request(new RequestImpl(std::move(message)));
  RequestHandlerMixin& handler = *mCore->handler;
  try {
    switch (method) {
      case http::verb::get:
        handler.HandleGet(request, response);
        break;
      case http::verb::put:
        handler.HandlePut(request, response);
        break;
      case http::verb::delete_:
        handler.HandleDelete(request, response);
        break;
      case http::verb::post:
        handler.HandlePost(request, response);
        break;
      case http::verb::head:
        handler.HandleHead(request, response);
        break;
      default:
        handler.AnswerMethodNotAllowed(response);
        break;
    }
  } catch (const std::exception& e) {
    OMBRIX_LOG(*mCore->logger, Logging::kError, "HTTP handler failed on %1: %2", request->ToString(), e.what());
    if (!response->IsCompleted()) {
      response->Reset();
      response->SetStatus(ResponseCode::InternalServerError);
      response->Complete();
    }
  }
}

void ServiceCore::Accept(const std::shared_ptr<ServiceCore>& self) {
  acceptor.async_accept(net::make_strand(io), [self](beast::error_code ec, tcp::socket socket) {
    if (self->stopped.load() || ec == net::error::operation_aborted) {
      return;
    }
    if (ec) {
      self->RetryAccept(self, ec);
      return;
    }
    if (self->failedAccepts > 0) {
      OMBRIX_LOG(*self->logger, Logging::kInfo, "HTTP accept works again after %1 failed attempts",
                 self->failedAccepts);
      self->failedAccepts = 0;
      self->retryDelay = kFirstAcceptRetryDelay;
    }
    auto session = std::make_shared<Session>(std::move(socket), self);
    if (self->Admit(session)) {
      session->Start();
    }
    // A session not admitted closes its socket as it goes.
    self->Accept(self);
  });
}

// A failing accept fails again at once while its cause lasts: one line per
// streak, and a growing pause instead of a busy loop.
void ServiceCore::RetryAccept(const std::shared_ptr<ServiceCore>& self, const beast::error_code& ec) {
  if (failedAccepts++ == 0) {
    OMBRIX_LOG(*logger, Logging::kWarning, "HTTP accept failed: %1; retrying with back-off", ec.message());
  }
  retryTimer.expires_after(retryDelay);
  retryDelay = std::min(retryDelay * 2, kLongestAcceptRetryDelay);
  retryTimer.async_wait([self](beast::error_code waitError) {
    if (!waitError && !self->stopped.load()) {
      self->Accept(self);
    }
  });
}

bool ServiceCore::Admit(const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    size_t open = 0;
    for (auto entry = sessions.begin(); entry != sessions.end();) {
      const auto held = entry->lock();
      if (!held) {
        entry = sessions.erase(entry);
        continue;
      }
      if (!held->IsEvicting()) {
        ++open;
        if (!held->IsBusy() && (!victim || held->IdleSince() < victim->IdleSince())) {
          victim = held;
        }
      }
      ++entry;
    }
    if (open < connectionBound) {
      atBound = false;
      sessions.push_back(session);
      return true;
    }
    if (!atBound) {
      atBound = true;
      OMBRIX_LOG(*logger, Logging::kInfo,
                 "HTTP connections at their bound of %1; new clients take the place of the longest idle",
                 connectionBound);
    }
    if (!victim || !victim->MarkEvicting()) {
      OMBRIX_LOG(*logger, Logging::kVerbose, "HTTP connection refused: all %1 connections are busy",
                 connectionBound);
      return false;
    }
    sessions.push_back(session);
  }
  victim->PostEvict();
  return true;
}

void ServiceCore::Unregister(const Session* session) {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  sessions.remove_if([session](const std::weak_ptr<Session>& entry) {
    const auto held = entry.lock();
    return !held || held.get() == session;
  });
}

std::vector<std::shared_ptr<Session>> ServiceCore::Sessions() {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  std::vector<std::shared_ptr<Session>> live;
  for (const auto& entry : sessions) {
    if (auto held = entry.lock()) {
      live.push_back(std::move(held));
    }
  }
  return live;
}

// Counts down the closes that Stop waits for.
class Latch {
public:
  explicit Latch(size_t count) : mCount(count) {}
  void CountDown() {
    std::lock_guard<std::mutex> lock(mMutex);
    --mCount;
    mDone.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mDone.wait_for(lock, timeout, [this] { return mCount == 0; });
  }

private:
  std::mutex mMutex;  // guards mCount
  std::condition_variable mDone;
  size_t mCount;
};

class HttpSvcImpl final : public HttpSvc {
public:
  HttpSvcImpl(System::ThreadPool& pool, Ref<System::ServerSocket> socket, const Ref<Logging::Logger>& logger,
              const ResponseHeadersDefinitions& headers, const HttpSvcSettings& settings)
      : mSocket(std::move(socket)),
        mCore(std::make_shared<ServiceCore>(pool.GetIoContext(), logger, headers, settings)) {}

  void SetHandler(const Ref<RequestHandlerMixin>& handler) override {
    VERIFY(!mStarted);
    mCore->handler = handler;
  }

  void Start() override {
    if (!mCore->handler) {
      throw InvalidArgumentException("HTTP service on " + GetLocalEndpoint() + " started without a handler");
    }
    VERIFY(!mStarted);
    const int descriptor = ::dup(mSocket->GetDescriptor());
    if (descriptor < 0) {
      throw SystemException("dup of the socket of " + GetLocalEndpoint(), SystemErrorCode());
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    const tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    beast::error_code ec;
    mCore->acceptor.assign(protocol, descriptor, ec);
    if (ec) {
      ::close(descriptor);
      throw SystemException("serving " + GetLocalEndpoint(), SystemErrorCode(ec.value()));
    }
    mCore->connectionBound = ConnectionBound(mCore->settings);
    mStarted = true;
    net::post(mCore->acceptor.get_executor(), [core = mCore] { core->Accept(core); });
  }

  void Stop() override {
    if (!mStarted || mCore->stopped.exchange(true)) {
      return;
    }
    const auto sessions = mCore->Sessions();
    auto latch = std::make_shared<Latch>(sessions.size() + 1);
    net::post(mCore->acceptor.get_executor(), [core = mCore, latch] {
      beast::error_code ignored;
      core->retryTimer.cancel();
      core->acceptor.close(ignored);
      latch->CountDown();
    });
    for (const auto& session : sessions) {
      session->PostClose([latch] { latch->CountDown(); });
    }
    if (!latch->WaitFor(std::chrono::seconds(10))) {
      OMBRIX_LOG(*mCore->logger, Logging::kWarning, "HTTP service on %1 did not stop in time", GetLocalEndpoint());
    }
  }

  std::string GetLocalEndpoint() const override { return mSocket->GetLocalEndpoint(); }

private:
  ~HttpSvcImpl() override {
    // Stopping waits for the I/O thread, which must not wait for itself.
    if (!mCore->io.get_executor().running_in_this_thread()) {
      Stop();
    }
  }

  const Ref<System::ServerSocket> mSocket;
  const std::shared_ptr<ServiceCore> mCore;
  bool mStarted = false;
};

}  // namespace

std::string URLDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    const bool complete = i + 2 < text.size();
    const int high = complete ? StringUtil::HexDigitValue(text[i + 1]) : -1;
    const int low = complete ? StringUtil::HexDigitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      throw InvalidArgumentException("Invalid percent-encoding in \"" + std::string(text) + "\"");
    }
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

std::map<std::string, std::string> ParseQueryString(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    if (pair.empty()) {
      continue;
    }
    const size_t equals = pair.find('=');
    std::string key = URLDecode(pair.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : URLDecode(pair.substr(equals + 1));
    params.emplace(std::move(key), std::move(value));
  }
  return params;
}

std::string RequestHandlerMixin::GetAllowedMethods() const { return std::string(); }

void RequestHandlerMixin::AnswerMethodNotAllowed(const Ref<Response>& response) const {
  response->SetStatus(ResponseCode::MethodNotAllowed);
  response->SetHeader("Allow", GetAllowedMethods());
  response->Complete();
}

void RequestHandlerMixin::HandleGet(const Ref<Request>&, const Ref<Response>& response) {
  AnswerMethodNotAllowed(response);
}
void RequestHandlerMixin::HandlePut(const Ref<Request>&, const Ref<Response>& response) {
  AnswerMethodNotAllowed(response);
}
void RequestHandlerMixin::HandleDelete(const Ref<Request>&, const Ref<Response>& response) {
  AnswerMethodNotAllowed(response);
}
void RequestHandlerMixin::HandlePost(const Ref<Request>&, const Ref<Response>& response) {
  AnswerMethodNotAllowed(response);
}
void RequestHandlerMixin::HandleHead(const Ref<Request>&, const Ref<Response>& response) {
  AnswerMethodNotAllowed(response);
}

const ResponseHeadersDefinitions& GetDefaultResponseHeadersDefinitions() {
  // Configuration answers change with every commit; no cache may keep them.
  static const ResponseHeadersDefinitions headers{{"Cache-Control", "no-store"}};
  return headers;
}

void CreateHttpSvc(System::ThreadPool& pool, const Ref<System::ServerSocket>& socket,
                   const Ref<Logging::Logger>& logger, const ResponseHeadersDefinitions& headers, Ref<HttpSvc>& out,
                   const HttpSvcSettings& settings) {
  out = MakeRef<HttpSvcImpl>(pool, socket, logger, headers, settings);
}

}  // namespace Http
}  // namespace Ombrix
