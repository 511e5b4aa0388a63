/*
 * Presents an inner system factory with one file replaced by given text or removed, so reads and
 * listings see the change while nothing is written. Paths are compared after collapsing repeated
 * slashes and dropping a trailing one, then split into folder and name. The three read methods and
 * the directory listing consult the overlaid file first; every other call passes straight through
 * to the inner factory.
 */
#include "apps/quillproxy/ads/mapFileOverlay.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "ombrix/exception.h"

namespace QuillProxy {
namespace ADS {

namespace {

// "a//b/" and "a/b" name the same place.
std::string Normalized(const std::string& path) {
  std::string normalized;
  for (char c : path) {
    // A slash is kept only when the last kept character is not one, so "a//b/" becomes "a/b/" here
    // and "a/b" after the trim below.
    if (c != '/' || normalized.empty() || normalized.back() != '/') {
      normalized.push_back(c);
    }
  }
  // The size check leaves the root "/" as it is; an empty path stays empty.
  if (normalized.size() > 1 && normalized.back() == '/') {
    normalized.pop_back();
  }
  return normalized;
}

// Splits a normalized path at its last slash: "a/b/c" gives {"a/b", "c"}, "/x" gives {"/", "x"},
// and a bare "x" gives {".", "x"}.
std::pair<std::string, std::string> FolderAndName(const std::string& path) {
  const std::string normalized = Normalized(path);
  const size_t slash = normalized.rfind('/');
  if (slash == std::string::npos) {
    return {".", normalized};
  }
  return {slash == 0 ? "/" : normalized.substr(0, slash), normalized.substr(slash + 1)};
}

class TextReader final : public Ombrix::System::Reader {
public:
  explicit TextReader(std::string text) : mText(std::move(text)) {}

  size_t Read(char* buffer, size_t size) override {
    // Returns at most what is left after mAt, and zero once the whole text has been read.
    const size_t count = std::min(size, mText.size() - mAt);
    std::memcpy(buffer, mText.data() + mAt, count);
    mAt += count;
    return count;
  }

private:
  const std::string mText;
  size_t mAt = 0;
};

}  // namespace

MapFileOverlay::MapFileOverlay(Ombrix::System::SystemFactory& inner, const std::string& path,
                               std::optional<std::string> content)
    : mInner(inner),
      mFolder(FolderAndName(path).first),
      mName(FolderAndName(path).second),
      mContent(std::move(content)) {}

bool MapFileOverlay::OpenOverlaid(const std::string& path, Ombrix::Ref<Ombrix::System::Reader>& out) const {
  // Both sides go through the same split, so "maps//x.map/" matches an overlay made for
  // "maps/x.map".
  if (FolderAndName(path) != std::make_pair(mFolder, mName)) {
    return false;
  }
  // A removed file reads as missing: the throw takes the place of the inner factory's call, which
  // is never reached for this path.
  if (!mContent) {
    throw Ombrix::IOException("No such map file: " + path);
  }
  // The reader gets its own copy of the text, taken by value, so it does not depend on this
  // overlay's lifetime.
  out = Ombrix::Ref<Ombrix::System::Reader>(new TextReader(*mContent));
  return true;
}

void MapFileOverlay::CreateServerSocket(Ombrix::Ref<Ombrix::System::ServerSocket>& out) {
  mInner.CreateServerSocket(out);
}

void MapFileOverlay::OpenFileForWriting(const std::string& path, Ombrix::Ref<Ombrix::System::Writer>& out) {
  mInner.OpenFileForWriting(path, out);
}

void MapFileOverlay::CreateFile(const std::string& path, const std::string& permissions,
                                Ombrix::Ref<Ombrix::System::Writer>& out) {
  mInner.CreateFile(path, permissions, out);
}

void MapFileOverlay::CreateNewFile(const std::string& path, Ombrix::Ref<Ombrix::System::Writer>& out) {
  mInner.CreateNewFile(path, out);
}

void MapFileOverlay::OpenFileForReading(const std::string& path, Ombrix::Ref<Ombrix::System::Reader>& out) {
  if (!OpenOverlaid(path, out)) {
    mInner.OpenFileForReading(path, out);
  }
}

void MapFileOverlay::OpenFileForReadingNoFollow(const std::string& path, Ombrix::Ref<Ombrix::System::Reader>& out) {
  if (!OpenOverlaid(path, out)) {
    mInner.OpenFileForReadingNoFollow(path, out);
  }
}

void MapFileOverlay::OpenRegularFileForReading(const std::string& path, uint64_t maxBytes,
                                               Ombrix::Ref<Ombrix::System::Reader>& out) {
  if (!OpenOverlaid(path, out)) {
    mInner.OpenRegularFileForReading(path, maxBytes, out);
  } else if (mContent->size() > maxBytes) {
    throw Ombrix::System::FileTooLargeException("Map file " + path + " is larger than " + std::to_string(maxBytes) +
                                                " bytes");
  }
}

void MapFileOverlay::GetFile(const std::string& path, Ombrix::Ref<Ombrix::System::File>& out) {
  mInner.GetFile(path, out);
}

std::vector<std::string> MapFileOverlay::ListDirectory(const std::string& path) {
  std::vector<std::string> names = mInner.ListDirectory(path);
  // Only a listing of the overlaid file's own folder is adjusted, and the path is normalized first
  // so it can equal mFolder.
  if (Normalized(path) != mFolder) {
    return names;
  }
  // A removed file is dropped from the listing and a replaced one added when missing; inserting at
  // upper_bound keeps an ascending listing in order.
  const auto present = std::find(names.begin(), names.end(), mName);
  if (!mContent && present != names.end()) {
    names.erase(present);
  } else if (mContent && present == names.end()) {
    names.insert(std::upper_bound(names.begin(), names.end(), mName), mName);
  }
  return names;
}

}  // namespace ADS
}  // namespace QuillProxy
