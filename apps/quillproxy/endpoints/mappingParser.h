// The grammar of a map line: whitespace-separated tokens, single or double
// quotes (no escapes), '#' comments; and the errors of a bad line.
//
// A line number of 0 stands for a line given on the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/quillproxy/endpoints/mapping.h"
#include "ombrix/exception.h"
#include "ombrix/logging.h"

namespace QuillProxy {

class QuoteParseException : public Ombrix::Exception {
public:
  QuoteParseException(int32_t lineNumber, char quote, const std::string& message);
};

class UnterminatedQuoteException : public QuoteParseException {
public:
  UnterminatedQuoteException(int32_t lineNumber, char quote);
};

class IncorrectNumberOfTokensException : public Ombrix::Exception {
public:
  IncorrectNumberOfTokensException(int32_t lineNumber, size_t tokenCount,
                                   const std::string& message);
};

class TooFewTokensException : public IncorrectNumberOfTokensException {
public:
  TooFewTokensException(int32_t lineNumber, size_t tokenCount);
};

class TooManyTokensException : public IncorrectNumberOfTokensException {
public:
  TooManyTokensException(int32_t lineNumber, size_t tokenCount);
};

class InvalidTypeException : public Ombrix::Exception {
public:
  // names: the table of accepted values, ending with a null entry.
  InvalidTypeException(const std::string& message, int32_t lineNumber, const std::string& token,
                       const char* const* names);
};

class InvalidMappingTypeException : public InvalidTypeException {
public:
  InvalidMappingTypeException(int32_t lineNumber, const std::string& token);
};

class InvalidConnectAllowException : public InvalidTypeException {
public:
  InvalidConnectAllowException(int32_t lineNumber, const std::string& token);
};

// An empty URL or data token: it would give an address or a name that the
// proxy refuses.
class EmptyMappingFieldException : public Ombrix::Exception {
public:
  EmptyMappingFieldException(int32_t lineNumber, const std::string& field);
};

// A remotessl thumbprint that is not a SHA-256 fingerprint.
class InvalidThumbprintException : public Ombrix::Exception {
public:
  InvalidThumbprintException(int32_t lineNumber, const std::string& token);
};

// A URL, data or thumbprint that is not UTF-8: the proxy takes them into
// names it must decode, and refuses the whole configuration otherwise.
class InvalidUtf8Exception : public Ombrix::Exception {
public:
  InvalidUtf8Exception(int32_t lineNumber, const std::string& field);
};

// A pipe path longer than a unix socket address holds.
class PipeNameTooLongException : public Ombrix::Exception {
public:
  PipeNameTooLongException(int32_t lineNumber, size_t length);
};

// The longest pipe path a unix socket address holds with its terminator.
size_t MaxPipePathLength();

// Moves position over whitespace; at a '#' moves it to the end of the line.
void SkipWhitespaceAndComment(std::string_view line, size_t& position);
// Reads the token that starts at position and leaves position on the
// character that ended it. Throws UnterminatedQuoteException.
std::string ReadToken(std::string_view line, int32_t lineNumber, size_t& position);
// Appends the line's tokens; returns how many it found.
size_t TokenizeLine(std::string_view line, int32_t lineNumber, std::vector<std::string>& tokens);

// "ab:CD:..." or 64 hex digits, to 64 lower-case hex digits; empty when the
// text is no SHA-256 fingerprint.
std::string NormalizeSha256Fingerprint(std::string_view text);

// Fills mapping from one line: false for a blank or comment line. Warnings go
// to logger. Throws the exceptions above.
bool ParseMappingLine(std::string_view line, int32_t lineNumber, Mapping& mapping,
                      const Ombrix::Logging::Logger& logger);

}  // namespace QuillProxy
