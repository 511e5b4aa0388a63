/*
 * Blocking HTTP/1.1 client built on Boost.Beast. The constructor connects at once, and Call,
 * ReadAnswer, WaitForData and WaitForClose all use that one socket. State holds the io_context,
 * the socket and the read buffer behind a pointer. The buffer lasts across reads, so bytes read
 * past the end of one answer wait there for the next.
 */
#include "tests/support/httpTestClient.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace QuillTest {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

struct HttpTestClient::State {
  net::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "127.0.0.1:80" or "[::1]:80".
std::pair<std::string, int> SplitEndpoint(const std::string& endpoint) {
  // The last colon splits off the port, so the colons of an IPv6 address stay in the host. For
  // example, "[::1]:80" gives "[::1]", which is stripped of its first and last character to "::1",
  // and port 80. std::stoi throws when no digits follow the colon.
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument("No port in " + endpoint);
  }
  std::string host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, std::stoi(endpoint.substr(colon + 1))};
}

}  // namespace

HttpTestClient::HttpTestClient(const std::string& host, int port) : mState(std::make_unique<State>()) {
  mState->socket.connect(tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)));
}

HttpTestClient::HttpTestClient(const std::string& endpoint)
    : HttpTestClient(SplitEndpoint(endpoint).first, SplitEndpoint(endpoint).second) {}

HttpTestClient::~HttpTestClient() {
  beast::error_code ignored;
  mState->socket.close(ignored);
}

HttpAnswer HttpTestClient::Call(const HttpCall& call) {
  // Version 11 means HTTP/1.1. Host is set first, so a Host entry in call.headers overwrites it.
  http::request<http::string_body> request{http::string_to_verb(call.method), call.target, 11};
  request.set(http::field::host, "localhost");
  for (const auto& [name, value] : call.headers) {
    request.set(name, value);
  }
  if (call.body) {
    request.body() = *call.body;
    request.prepare_payload();
  }
  http::write(mState->socket, request);
  auto answer = ReadAnswer();
  if (!answer) {
    throw std::runtime_error("Connection closed before an answer to " + call.method + " " + call.target);
  }
  return *answer;
}

void HttpTestClient::SendRaw(const std::string& text) { net::write(mState->socket, net::buffer(text)); }

std::optional<HttpAnswer> HttpTestClient::ReadAnswer() {
  http::response_parser<http::string_body> parser;
  // An answer whose body exceeds 64 MiB fails the read, and the error is thrown below.
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code ec;
  http::read(mState->socket, mState->buffer, parser, ec);
  // A peer that closed or reset the connection before sending a whole answer gives nullopt; any
  // other error throws.
  if (ec == http::error::end_of_stream || ec == net::error::connection_reset || ec == net::error::eof) {
    return std::nullopt;
  }
  if (ec) {
    throw beast::system_error(ec);
  }
  const auto& message = parser.get();
  HttpAnswer answer;
  answer.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    // Names are stored lower-cased; when a name repeats, only its last value stays.
    answer.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
  }
  answer.body = message.body();
  answer.keepAlive = message.keep_alive();
  return answer;
}

bool HttpTestClient::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char scratch[4096];
  // Reads and discards whatever arrives until a read fails, which is taken as the close; poll
  // timing out or failing gives false.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd entry{mState->socket.native_handle(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    beast::error_code ec;
    mState->socket.read_some(net::buffer(scratch), ec);
    if (ec) {
      return true;
    }
  }
}

bool HttpTestClient::WaitForData(std::chrono::milliseconds timeout) {
  // Bytes already in buffer from an earlier read are invisible to poll, so they count as data
  // first.
  if (mState->buffer.size() > 0) {
    return true;
  }
  pollfd entry{mState->socket.native_handle(), POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

HttpAnswer HttpRoundTrip(const std::string& endpoint, const HttpCall& call) {
  HttpTestClient client(endpoint);
  return client.Call(call);
}

}  // namespace QuillTest
