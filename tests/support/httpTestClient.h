// A blocking HTTP/1.1 client for tests: sends raw text or whole requests on
// one connection and reads the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace QuillTest {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keepAlive = false;

  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  std::string Header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
  }
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // sent with its Content-Length
};

class HttpTestClient {
public:
  // Connects to host ("127.0.0.1" or "::1") and port; throws on failure.
  HttpTestClient(const std::string& host, int port);
  // Connects to an endpoint as GetLocalEndpoint prints it.
  explicit HttpTestClient(const std::string& endpoint);
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  // Sends the call and reads its answer; throws when the connection fails.
  HttpAnswer Call(const HttpCall& call);
  void SendRaw(const std::string& text);
  // Reads one answer; nullopt when the peer closed the connection instead.
  std::optional<HttpAnswer> ReadAnswer();
  // True when the peer closes the connection within the timeout.
  bool WaitForClose(std::chrono::milliseconds timeout);
  // True when the peer sends something or closes within the timeout.
  bool WaitForData(std::chrono::milliseconds timeout);

private:
  struct State;
  std::unique_ptr<State> mState;
};

// One call on a fresh connection.
HttpAnswer HttpRoundTrip(const std::string& endpoint, const HttpCall& call);

}  // namespace QuillTest
