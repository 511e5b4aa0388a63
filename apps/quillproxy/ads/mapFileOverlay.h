// The file system as the map loader would see it after one map file is
// replaced or removed: lets a change be tried on the map before anything is
// written. Everything else goes to the real factory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ombrix/system.h"

namespace QuillProxy {
namespace ADS {

class MapFileOverlay final : public Ombrix::System::SystemFactory {
public:
  // content nullopt: the file at path is gone. inner must outlive this.
  MapFileOverlay(Ombrix::System::SystemFactory& inner, const std::string& path, std::optional<std::string> content);

  void CreateServerSocket(Ombrix::Ref<Ombrix::System::ServerSocket>& out) override;
  void OpenFileForWriting(const std::string& path, Ombrix::Ref<Ombrix::System::Writer>& out) override;
  void CreateFile(const std::string& path, const std::string& permissions,
                  Ombrix::Ref<Ombrix::System::Writer>& out) override;
  void CreateNewFile(const std::string& path, Ombrix::Ref<Ombrix::System::Writer>& out) override;
  void OpenFileForReading(const std::string& path, Ombrix::Ref<Ombrix::System::Reader>& out) override;
  void OpenFileForReadingNoFollow(const std::string& path, Ombrix::Ref<Ombrix::System::Reader>& out) override;
  void OpenRegularFileForReading(const std::string& path, uint64_t maxBytes,
                                 Ombrix::Ref<Ombrix::System::Reader>& out) override;
  void GetFile(const std::string& path, Ombrix::Ref<Ombrix::System::File>& out) override;
  std::vector<std::string> ListDirectory(const std::string& path) override;

private:
  // Whether path names the overlaid file; the reader is set when it does.
  bool OpenOverlaid(const std::string& path, Ombrix::Ref<Ombrix::System::Reader>& out) const;

  Ombrix::System::SystemFactory& mInner;
  const std::string mFolder;  // without repeated or trailing slashes
  const std::string mName;
  const std::optional<std::string> mContent;
};

}  // namespace ADS
}  // namespace QuillProxy
