/*
 * Builds one ProxyMapping from map files or from single command-line lines. Every source is parsed
 * into Mapping objects, and each one goes through AddMapping. AddMapping enters the mapping in
 * mMappings by URL and files the endpoint specs it yields into the HTTP, HTTPS or TCP forwarder
 * lists.
 */
#include "apps/quillproxy/endpoints/proxyMapping.h"

#include "apps/quillproxy/endpoints/mappingFiles.h"
#include "apps/quillproxy/endpoints/mappingParser.h"
#include "ombrix/exception.h"

namespace QuillProxy {

namespace {

using Ombrix::Logging::kInfo;

}  // namespace

void ProxyMapping::LoadMappingFiles(const std::string& mapFile, const std::string& mapDirectory) {
  // Files are parsed into a local list first, so a read that throws leaves mMappings untouched.
  MappingList mappings;
  if (mapDirectory.empty()) {
    ParseMappingFile(mapFile, mappings, mLogger, mFactory);
  } else {
    ParseMappingDirectory(mapFile, mapDirectory, mappings, mLogger, mFactory);
  }
  for (const Ombrix::Ref<Mapping>& mapping : mappings) {
    // The result is not checked: a duplicate URL, or a mapping that gave no spec, is skipped
    // without stopping the load.
    AddMapping(mapping);
  }
}

void ProxyMapping::AddMappingLine(const std::string& line) {
  Ombrix::Ref<Mapping> mapping = Ombrix::MakeRef<Mapping>();
  // Line number 0 marks a command-line line in parse errors. False means a blank or comment line,
  // which adds nothing.
  if (!ParseMappingLine(line, 0, *mapping, mLogger)) {
    return;
  }
  // AddMapping would only log and skip a duplicate, so this check comes first to make a repeated
  // command-line URL throw instead.
  const bool present = mMappings.count(mapping->url) != 0;
  if (present) {
    throw Ombrix::AlreadyExistsException("Mapping already exists.");
  }
  // A new line that makes no spec has logged why; start-up goes on without it.
  AddMapping(mapping);
}

bool ProxyMapping::AddMapping(const Ombrix::Ref<Mapping>& mapping) {
  if (!mMappings.emplace(mapping->url, mapping).second) {
    OMBRIX_LOG(mLogger, kInfo, "Ignorring duplicate endpoint: %1", mapping->url);
    return false;
  }
  Ombrix::Ref<Ombrix::Http::EndpointSpec> spec;
  if (mapping->type == kTcpForward) {
    // TCP forwarding always asks for kAllow and the non-TLS form, whatever httpAllow and
    // httpsAllow hold.
    mapping->CreateEndpointSpec(kAllow, false, spec);
    if (!spec) {
      return false;
    }
    mTcpForwarderSpecs.push_back(spec);
  } else {
    bool made = false;
    // Any httpAllow except kReject asks for a plain-HTTP spec. The HTTPS side below takes only
    // kAllow or kRequest, so any other httpsAllow value makes no HTTPS spec.
    if (mapping->httpAllow != kReject) {
      mapping->CreateEndpointSpec(mapping->httpAllow, false, spec);
      if (spec) {
        mHttpSpecs.push_back(spec);
        made = true;
      }
    }
    if (mapping->httpsAllow == kAllow || mapping->httpsAllow == kRequest) {
      mapping->CreateEndpointSpec(mapping->httpsAllow, true, spec);
      if (spec) {
        mHttpsSpecs.push_back(spec);
        made = true;
      }
    }
    if (!made) {
      return false;
    }
  }
  OMBRIX_LOG(mLogger, kInfo, "New/Updated endpoint added: %1", mapping->url);
  return true;
}

std::string ProxyMapping::ToString() const {
  std::string text;
  for (const auto& entry : mMappings) {
    text += entry.second->ToString() + "\n";
  }
  return text;
}

}  // namespace QuillProxy
