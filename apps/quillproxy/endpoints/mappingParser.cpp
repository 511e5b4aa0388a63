/*
 * Turns one map-file line into a Mapping, or throws a typed exception whose message names where
 * the line came from, with 0 standing for the command line. TokenizeLine splits the line on POSIX
 * whitespace, honouring quotes and '#' comments. ParseMappingLine checks the token count, then
 * reads the URL, type, data, the two connect actions and an optional pin. It rejects fields that
 * are empty, not valid UTF-8, too long for a pipe path or not a valid fingerprint.
 */
#include "apps/quillproxy/endpoints/mappingParser.h"

#include <sys/un.h>

#include <string>
#include <utility>

#include "codeset.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {

namespace {

constexpr size_t kMinTokens = 3;
constexpr size_t kMaxTokens = 6;
constexpr std::string_view kHttp2Prefix = "http2:";
constexpr size_t kSha256HexDigits = 64;
constexpr size_t kMaxFingerprintLength = 95;  // 32 pairs and 31 colons

// isspace() in the POSIX locale, whatever locale the process runs in.
bool IsMapSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }

std::string Where(int32_t lineNumber) {
  return lineNumber == 0 ? std::string("command line") : "line " + std::to_string(lineNumber);
}

std::string QuotedNames(const char* const* names) {
  std::string joined;
  // Walks the table up to its null end marker, giving e.g. "'allow', 'reject', 'redirect',
  // 'request'".
  for (const char* const* name = names; *name != nullptr; ++name) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += "'" + std::string(*name) + "'";
  }
  return joined;
}

}  // namespace

QuoteParseException::QuoteParseException(int32_t lineNumber, char quote,
                                         const std::string& message)
    : Ombrix::Exception("Quote parsing error on " + Where(lineNumber) + " for character '" +
                        std::string(1, quote) + "'.  " + message) {}

UnterminatedQuoteException::UnterminatedQuoteException(int32_t lineNumber, char quote)
    : QuoteParseException(lineNumber, quote, "Unterminated quote exception") {}

IncorrectNumberOfTokensException::IncorrectNumberOfTokensException(int32_t lineNumber,
                                                                   size_t tokenCount,
                                                                   const std::string& message)
    : Ombrix::Exception("Incorrect number of tokens on " + Where(lineNumber) + ".  Got " +
                        std::to_string(tokenCount) + ".  " + message) {}

TooFewTokensException::TooFewTokensException(int32_t lineNumber, size_t tokenCount)
    : IncorrectNumberOfTokensException(lineNumber, tokenCount, "Too few tokens") {}

TooManyTokensException::TooManyTokensException(int32_t lineNumber, size_t tokenCount)
    : IncorrectNumberOfTokensException(lineNumber, tokenCount, "Too many tokens") {}

InvalidTypeException::InvalidTypeException(const std::string& message, int32_t lineNumber,
                                           const std::string& token, const char* const* names)
    : Ombrix::Exception(message + " specified on " + Where(lineNumber) + ".  Got '" + token +
                        "'.  Value must be one of " + QuotedNames(names) + ".") {}

InvalidMappingTypeException::InvalidMappingTypeException(int32_t lineNumber,
                                                         const std::string& token)
    : InvalidTypeException("Invalid mapping type", lineNumber, token, kMappingTypeNames) {}

InvalidConnectAllowException::InvalidConnectAllowException(int32_t lineNumber,
                                                           const std::string& token)
    : InvalidTypeException("Invalid connect allow type", lineNumber, token, kConnectActionNames) {}

EmptyMappingFieldException::EmptyMappingFieldException(int32_t lineNumber,
                                                       const std::string& field)
    : Ombrix::Exception("Empty " + field + " specified on " + Where(lineNumber) + ".") {}

InvalidThumbprintException::InvalidThumbprintException(int32_t lineNumber,
                                                       const std::string& token)
    : Ombrix::Exception("Invalid thumbprint specified on " + Where(lineNumber) + ".  Got '" +
                        token +
                        "'.  Value must be a SHA-256 fingerprint: 64 hex digits, optionally "
                        "separated by colons.") {}

InvalidUtf8Exception::InvalidUtf8Exception(int32_t lineNumber, const std::string& field)
    : Ombrix::Exception("Invalid UTF-8 in the " + field + " specified on " + Where(lineNumber) + ".") {}

PipeNameTooLongException::PipeNameTooLongException(int32_t lineNumber, size_t length)
    : Ombrix::Exception("Named pipe path of " + std::to_string(length) + " bytes specified on " +
                        Where(lineNumber) + ".  Value must be at most " +
                        std::to_string(MaxPipePathLength()) + " bytes long.") {}

// sun_path also holds the terminating NUL, hence one less than its size; on Linux that is 107
// bytes.
size_t MaxPipePathLength() { return sizeof(sockaddr_un{}.sun_path) - 1; }

void SkipWhitespaceAndComment(std::string_view line, size_t& position) {
  while (position < line.size() && IsMapSpace(line[position])) {
    ++position;
  }
  // A '#' starts a comment only where a token would begin, so "a#b" stays one token.
  if (position < line.size() && line[position] == '#') {
    position = line.size();
  }
}

// Builds the token from segments between quote marks and drops the quotes themselves. Inside a
// quote, whitespace is kept and the other quote character is literal. E.g. ab"c d"e gives "abc
// de", 'it"s' gives it"s, and "" gives an empty token.
std::string ReadToken(std::string_view line, int32_t lineNumber, size_t& position) {
  char openQuote = '\0';
  std::string token;
  size_t segmentStart = position;
  for (;; ++position) {
    if (position >= line.size()) {
      if (openQuote != '\0') {
        // A quote still open at line end throws rather than closing silently.
        throw UnterminatedQuoteException(lineNumber, openQuote);
      }
      break;
    }
    const char c = line[position];
    if (openQuote == '\0' && IsMapSpace(c)) {
      break;
    }
    if (IsQuote(c) && (openQuote == '\0' || openQuote == c)) {
      token.append(line.substr(segmentStart, position - segmentStart));
      openQuote = openQuote == '\0' ? c : '\0';
      segmentStart = position + 1;
    }
  }
  // Appends the last segment, up to the whitespace or line end that stopped the loop.
  token.append(line.substr(segmentStart, position - segmentStart));
  return token;
}

// Returns how many tokens this call appended; tokens is not cleared first, so the count is what
// callers check. An empty quoted token still counts.
size_t TokenizeLine(std::string_view line, int32_t lineNumber, std::vector<std::string>& tokens) {
  size_t count = 0;
  size_t position = 0;
  for (;;) {
    SkipWhitespaceAndComment(line, position);
    if (position >= line.size()) {
      return count;
    }
    tokens.push_back(ReadToken(line, lineNumber, position));
    ++count;
  }
}

std::string NormalizeSha256Fingerprint(std::string_view text) {
  // The length is bounded first: 64 digits with a colon between each pair is 95 characters.
  if (text.size() > kMaxFingerprintLength) {
    return {};
  }
  std::string hex;
  for (const char c : text) {
    // Colons are dropped wherever they stand; where they are placed is not checked.
    if (c == ':') {
      continue;
    }
    const int value = Ombrix::StringUtil::HexDigitValue(c);
    if (value < 0) {
      return {};
    }
    // Each digit is rewritten in lower case, so "AB:cd" becomes "abcd".
    hex += "0123456789abcdef"[value];
  }
  // Any count other than 64 digits gives the empty string, which the caller reads as invalid.
  return hex.size() == kSha256HexDigits ? hex : std::string();
}

bool ParseMappingLine(std::string_view line, int32_t lineNumber, Mapping& mapping,
                      const Ombrix::Logging::Logger& logger) {
  std::vector<std::string> tokens;
  const size_t count = TokenizeLine(line, lineNumber, tokens);
  if (count == 0) {
    return false;
  }
  // A blank or comment-only line gives 0 tokens and has already returned false; 1 or 2 tokens
  // throw.
  if (count < kMinTokens) {
    throw TooFewTokensException(lineNumber, count);
  }
  if (count > kMaxTokens) {
    throw TooManyTokensException(lineNumber, count);
  }

  std::string url = tokens[0];
  // Strips one trailing slash with a warning, except from the root URL: "/app/" becomes "/app",
  // "/app//" becomes "/app/", and "/" stays.
  if (url != "/" && !url.empty() && url.back() == '/') {
    OMBRIX_LOG(logger, Ombrix::Logging::kWarning, "Malformed Mapping URL detected: %1", url);
    url.pop_back();
  }
  mapping.url = url;

  std::string_view typeName = tokens[1];
  // An "http2:" prefix sets http2 and is removed before the lookup, so "http2:remote" parses as
  // remote; the exception still quotes the token as it was written.
  if (typeName.size() >= kHttp2Prefix.size() && typeName.substr(0, kHttp2Prefix.size()) == kHttp2Prefix) {
    mapping.http2 = true;
    typeName.remove_prefix(kHttp2Prefix.size());
  }
  mapping.type = ParseMappingType(typeName);
  // The fields are stored before they are checked, so a throw leaves the mapping partly filled.
  mapping.data = tokens[2];
  if (mapping.type == kInvalidMappingType) {
    OMBRIX_LOG(logger, Ombrix::Logging::kWarning, "Invalid Mapping Type specified");
    throw InvalidMappingTypeException(lineNumber, tokens[1]);
  }
  // An action that is left out keeps Mapping's default, kAllow.
  if (count >= 4) {
    mapping.httpAllow = ParseConnectAction(tokens[3]);
    if (mapping.httpAllow == kInvalidConnectAction) {
      OMBRIX_LOG(logger, Ombrix::Logging::kWarning, "Invalid Http ConnectAction Type");
      throw InvalidConnectAllowException(lineNumber, tokens[3]);
    }
  }
  if (count >= 5) {
    mapping.httpsAllow = ParseConnectAction(tokens[4]);
    if (mapping.httpsAllow == kInvalidConnectAction) {
      OMBRIX_LOG(logger, Ombrix::Logging::kWarning, "Invalid Https ConnectAction Type");
      throw InvalidConnectAllowException(lineNumber, tokens[4]);
    }
  }
  // A sixth token is kept as the pin for every type, but it is validated only for remotessl below.
  if (count == kMaxTokens) {
    mapping.thumbprint = tokens[5];
  }

  // Empty addresses and names, and a pin the proxy cannot check, make the
  // proxy refuse the whole configuration: refuse the line instead.
  if (mapping.url.empty()) {
    throw EmptyMappingFieldException(lineNumber, "URL");
  }
  if (mapping.data.empty()) {
    throw EmptyMappingFieldException(lineNumber, "data");
  }
  // The URL names clusters and routes, and like the data and the pin it ends
  // up in strings the proxy decodes as UTF-8.
  const std::pair<const std::string*, const char*> texts[] = {
      {&mapping.url, "URL"}, {&mapping.data, "data"}, {&mapping.thumbprint, "thumbprint"}};
  // All three fields are checked for every type, the thumbprint also when no sixth token was
  // given.
  for (const auto& [text, field] : texts) {
    if (!CodeSet_IsValidUTF8(text->data(), text->size())) {
      throw InvalidUtf8Exception(lineNumber, field);
    }
  }
  // Only the two pipe types are bounded by the socket path size.
  if ((mapping.type == kNamedPipe || mapping.type == kNamedPipeTunnel) && mapping.data.size() > MaxPipePathLength()) {
    throw PipeNameTooLongException(lineNumber, mapping.data.size());
  }
  if (mapping.type == kRemoteSsl && !mapping.thumbprint.empty()) {
    // The stored pin is replaced by its normal form, 64 lower-case hex digits without colons; an
    // empty pin skips the check and stays empty.
    const std::string fingerprint = NormalizeSha256Fingerprint(mapping.thumbprint);
    if (fingerprint.empty()) {
      throw InvalidThumbprintException(lineNumber, mapping.thumbprint);
    }
    mapping.thumbprint = fingerprint;
  }
  return true;
}

}  // namespace QuillProxy
