/*
 * Reads map files from disk and feeds them line by line to ParseMappingLine, collecting one
 * Mapping per accepted line. LineReader buffers what the reader returns and splits it at newlines.
 * ParseMappingFile numbers the lines from 1 and logs and skips any line whose parse throws.
 * ParseMappingDirectory reads the folder's .conf files in sorted order, then the default map file,
 * all into one list.
 */
#include "apps/quillproxy/endpoints/mappingFiles.h"

#include <algorithm>

#include "apps/quillproxy/endpoints/mappingParser.h"
#include "ombrix/exception.h"
#include "ombrix/system.h"

namespace QuillProxy {

namespace {

using Ombrix::Logging::kError;
using Ombrix::Logging::kInfo;

constexpr size_t kReadChunk = 16384;
constexpr std::string_view kMapFileSuffix = ".conf";

// Splits what a reader gives into lines without their '\n'.
class LineReader {
public:
  explicit LineReader(Ombrix::Ref<Ombrix::System::Reader> reader) : mReader(std::move(reader)) {}

  // Returns false only when the reader is exhausted and no bytes remain; a last line without a
  // '\n' is still returned. mScanned keeps each search from rescanning bytes already known to hold
  // no newline, so a long line arriving over many chunks is scanned once.
  bool ReadLine(std::string& line) {
    for (;;) {
      const size_t end = mBuffer.find('\n', mScanned);
      if (end != std::string::npos) {
        // The bytes before the '\n' become the line; a '\r' before it is kept, and the tokenizer
        // treats it as whitespace.
        line.assign(mBuffer, 0, end);
        mBuffer.erase(0, end + 1);
        mScanned = 0;
        return true;
      }
      mScanned = mBuffer.size();
      // Once mAtEnd is set, no further read is tried.
      if (mAtEnd || !Fill()) {
        if (mBuffer.empty()) {
          return false;
        }
        // The swap hands the buffer over without copying; the clear then empties the caller's old
        // line, which the swap moved into mBuffer.
        line.swap(mBuffer);
        mBuffer.clear();
        mScanned = 0;
        return true;
      }
    }
  }

private:
  bool Fill() {
    char chunk[kReadChunk];
    const size_t count = mReader->Read(chunk, sizeof(chunk));
    // A read of 0 bytes marks the end of the input.
    if (count == 0) {
      mAtEnd = true;
      return false;
    }
    mBuffer.append(chunk, count);
    return true;
  }

  Ombrix::Ref<Ombrix::System::Reader> mReader;
  std::string mBuffer;
  size_t mScanned = 0;  // mBuffer holds no '\n' before this
  bool mAtEnd = false;
};

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size check comes first so that the subtraction cannot wrap; e.g. ".conf" itself matches
  // the suffix, while "a.con" does not.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string LastPathComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  // With no slash the whole path is the name; "maps/web.conf" gives "web.conf".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Ombrix::Ref<Ombrix::System::Reader> OpenMapFolderFile(const std::string& path,
                                                      Ombrix::System::SystemFactory& factory) {
  Ombrix::Ref<Ombrix::System::Reader> reader;
  factory.OpenRegularFileForReading(path, kMaxMapFolderFileBytes, reader);
  return reader;
}

std::string ReadMapFolderFile(const std::string& path, Ombrix::System::SystemFactory& factory) {
  Ombrix::Ref<Ombrix::System::Reader> reader = OpenMapFolderFile(path, factory);
  std::string content;
  char chunk[kReadChunk];
  for (size_t count; (count = reader->Read(chunk, sizeof chunk)) > 0;) {
    content.append(chunk, count);
  }
  return content;
}

void ParseMappingFile(const std::string& path, MappingList& mappings,
                      const Ombrix::Logging::Logger& logger,
                      Ombrix::System::SystemFactory& factory) {
  LineReader lines(OpenMapFolderFile(path, factory));
  std::string line;
  // Every line is counted, blank and comment lines too, so the numbers in messages match the file.
  for (int32_t lineNumber = 1; lines.ReadLine(line); ++lineNumber) {
    // A fresh Mapping for each line, so a line that throws part way leaves its half-filled object
    // out of the list.
    Ombrix::Ref<Mapping> mapping = Ombrix::MakeRef<Mapping>();
    try {
      if (ParseMappingLine(line, lineNumber, *mapping, logger)) {
        // ParseMappingLine returns false for blank and comment-only lines, which are skipped
        // without a log line.
        mappings.push_back(mapping);
        OMBRIX_LOG(logger, kInfo, "New/Updated endpoint added: %1", mapping->url);
      }
    } catch (const Ombrix::Exception& error) {
      OMBRIX_LOG(logger, kError,
                 "Failed to read line %1 and line number: %2.Reason: %3. Skipping line.", line,
                 lineNumber, error.what());
    }
  }
}

void ParseMappingDirectory(const std::string& defaultMapFile, const std::string& directory,
                           MappingList& mappings, const Ombrix::Logging::Logger& logger,
                           Ombrix::System::SystemFactory& factory) {
  const std::string defaultName = LastPathComponent(defaultMapFile);
  std::vector<std::string> names;
  try {
    // A listing failure leaves names empty, so only the default file is read.
    names = factory.ListDirectory(directory);
  } catch (const Ombrix::Exception&) {
    OMBRIX_LOG(logger, kError, "Unable to list mapping dir %1", directory);
  }
  // Name order, so which file wins for a URL does not depend on the file system.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Compared by last component only, so a folder entry with the same name is skipped even when
    // the default file lives elsewhere.
    if (name == defaultName || !EndsWith(name, kMapFileSuffix)) {
      continue;
    }
    const std::string path = directory + "/" + name;
    OMBRIX_LOG(logger, kInfo, "Processing file: %1", path);
    try {
      // A bad file is logged and the remaining files still load.
      ParseMappingFile(path, mappings, logger, factory);
    } catch (const Ombrix::Exception& error) {
      OMBRIX_LOG(logger, kError, "Unable to process mapping file. Error: %1", error.what());
    }
  }
  OMBRIX_LOG(logger, kInfo, "Processing defaultMappingFile: %1", defaultMapFile);
  // Outside any try block: a failure on the default file reaches the caller.
  ParseMappingFile(defaultMapFile, mappings, logger, factory);
}

}  // namespace QuillProxy
