// The endpoint map of one load: every mapping by URL, and the specs made from
// them for the plain-HTTP side, the HTTPS side and TCP forwarding.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apps/quillproxy/endpoints/endpointSpec.h"
#include "apps/quillproxy/endpoints/mapping.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/system.h"

namespace QuillProxy {

class ProxyMapping : public Ombrix::System::LockableObjectImpl {
public:
  // Greater URLs first, so a URL comes before every prefix of it.
  using MappingTable = std::map<std::string, Ombrix::Ref<Mapping>, std::greater<std::string>>;
  using SpecList = std::vector<Ombrix::Ref<Ombrix::Http::EndpointSpec>>;

  // logger and factory (which reads the map files) must outlive the object.
  ProxyMapping(const Ombrix::Logging::Logger& logger, Ombrix::System::SystemFactory& factory)
      : mLogger(logger), mFactory(factory) {}

  // Reads the map directory's ".conf" files (when directory is not empty),
  // then the map file, and adds every mapping: the first line of a URL wins.
  // Only a failure to read the map file itself throws.
  void LoadMappingFiles(const std::string& mapFile, const std::string& mapDirectory);

  // A line from the command line. Throws the parse errors, and
  // AlreadyExistsException when its URL is mapped already.
  void AddMappingLine(const std::string& line);

  // Enters the mapping and the specs of its sides. False when the URL was
  // there already (the mapping is not entered) or no side made a spec (it
  // stays entered, so later lines of its URL are still ignored).
  bool AddMapping(const Ombrix::Ref<Mapping>& mapping);

  // Each mapping's ToString and a line feed, in table order.
  std::string ToString() const;

  const MappingTable& GetMappings() const { return mMappings; }
  const SpecList& GetHttpSpecs() const { return mHttpSpecs; }
  const SpecList& GetHttpsSpecs() const { return mHttpsSpecs; }
  const SpecList& GetTcpForwarderSpecs() const { return mTcpForwarderSpecs; }

private:
  MappingTable mMappings;
  SpecList mHttpSpecs;
  SpecList mHttpsSpecs;
  SpecList mTcpForwarderSpecs;
  const Ombrix::Logging::Logger& mLogger;
  Ombrix::System::SystemFactory& mFactory;
};

}  // namespace QuillProxy
