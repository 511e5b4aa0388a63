// The endpoint map files through the REST API: list the map directory, read a
// file as its line image, replace it with a new image, delete it (the default
// file is emptied instead). A change reloads the maps.
#pragma once

#include <optional>
#include <string>

#include "apps/quillproxy/rest/quillCtlHandler.h"
#include "ombrix/system.h"

namespace QuillProxy {
namespace Rest {

class EndpointFileResource {
public:
  explicit EndpointFileResource(Ombrix::System::SystemFactory& factory) : mFactory(factory) {}

  void Read(const RestCall& call);
  void Write(const RestCall& call);
  void Delete(const RestCall& call);

  // Serves one resource from the three endpoint-file slots.
  static void Plug(Ombrix::System::SystemFactory& factory, RestResources& resources);

private:
  // The path a PUT (put) or DELETE names, or nothing after answering the
  // refusal.
  std::optional<std::string> ChooseFile(const RestCall& call, bool put);
  void List(const RestCall& call);

  Ombrix::System::SystemFactory& mFactory;
};

}  // namespace Rest
}  // namespace QuillProxy
