/*
 * Serves GET, PUT and DELETE for endpoint map files, all through one EndpointFileResource that
 * Plug binds into the three REST slots. Each request first turns its resource name into a path.
 * "all" means the listing on GET and is refused otherwise, "default" means the handler's default
 * file, and any other name must pass the file-name check and is appended to the endpoints
 * directory. Read turns the file text into its line image as JSON. Write and Delete ask ADS
 * whether the change would strand a route before touching the disk, and only after a successful
 * change do they hand the call to the handler's reload reply.
 */
#include "apps/quillproxy/rest/endpointFileResource.h"

#include <memory>
#include <vector>

#include "apps/quillproxy/endpoints/mappingFiles.h"
#include "apps/quillproxy/rest/endpointFileLines.h"
#include "ombrix/exception.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {
namespace Rest {

namespace {

using Ombrix::Logging::kError;
using Ombrix::Logging::kTrivia;
using Ombrix::Logging::kVerbose;

constexpr char kGetTag[] = "[Quillproxy endpoints REST GET Handler]";
constexpr char kPutTag[] = "[Quillproxy endpoints REST PUT Handler]";
constexpr char kDeleteTag[] = "[Quillproxy endpoints REST DELETE Handler]";
// On GET this name lists the directory; on PUT and DELETE it is reserved and answered with
// MethodNotAllowed.
constexpr char kListingName[] = "all";
// Selects the handler's default file path as it stands, skipping the directory and file-name
// checks.
constexpr char kDefaultName[] = "default";
// Enough for a reason that names a file by its full path.
constexpr size_t kLoggedReasonBytes = 1024;
// Map files are readable by everyone, as the map loader and Envoy's side
// expect them.
constexpr char kFilePermissions[] = "0644";

// The resource name, or for a target with a broken escape its raw text,
// which is never a valid name.
struct ResourceName {
  std::string text;
  // False when the text is the raw target text; IsValidName then refuses it even if the text
  // itself would pass the name check.
  bool decoded;
};

// Falls back to the target up to its '?', less the prefix length. For example, prefix "/p/" and
// target "/p/a%zz.conf?x=1" give "a%zz.conf" with decoded false.
ResourceName NameOf(const RestCall& call) {
  if (auto name = GetResourceName(call.request, call.prefix)) {
    return {std::move(*name), true};
  }
  const std::string& target = call.request.GetTarget();
  return {target.substr(0, target.find('?')).substr(call.prefix.size()), false};
}

// Both conditions are needed: a raw undecoded name is refused here whatever its text.
bool IsValidName(const ResourceName& name) { return name.decoded && IsValidEndpointsFileName(name.text); }

// A reply without a body.
void Answer(const RestCall& call, ResponseCode status) { call.response.SetStatus(status); }

// Envoy refuses a listener whose route names a cluster it does not have, and
// every later push with it: a map change that would take one away is refused
// (code 14) before anything is written. content nullopt: the file goes.
bool RefusedForRoutes(const RestCall& call, const char* tag, const std::string& path,
                      const std::optional<std::string>& content) {
  const std::optional<ADS::StrandedRoute> stranded = call.ads.RouteStrandedByMapChange(path, content);
  if (!stranded) {
    return false;
  }
  // The same reason text goes to the log, through LogSafe, and into the client's error message.
  const std::string reason = stranded->Describe() + ", which the changed map would no longer provide";
  OMBRIX_LOG(call.handler.GetLogger(), kError, "%1 %2.", tag, Ombrix::StringUtil::LogSafe(reason));
  SendCodeMessage(call.response, ResponseCode::BadRequest, kInvalidOperation, "Invalid operation: " + reason);
  return true;
}

}  // namespace

// The shared_ptr is held by all three lambdas, so the resource lives as long as any slot does, and
// the factory reference it keeps must outlive them.
void EndpointFileResource::Plug(Ombrix::System::SystemFactory& factory, RestResources& resources) {
  auto resource = std::make_shared<EndpointFileResource>(factory);
  resources.readEndpoints = [resource](const RestCall& call) { resource->Read(call); };
  resources.writeEndpoints = [resource](const RestCall& call) { resource->Write(call); };
  resources.deleteEndpoints = [resource](const RestCall& call) { resource->Delete(call); };
}

// The checks run in a fixed order: empty name, reserved "all", "default", directory configured,
// valid name. Because of that order, "default" works even when no endpoints directory is set. PUT
// and DELETE differ only in the log level for an empty name and in the reply when the directory is
// unset: an invalid-file error for PUT, NotFound for DELETE.
std::optional<std::string> EndpointFileResource::ChooseFile(const RestCall& call, bool put) {
  const char* const tag = put ? kPutTag : kDeleteTag;
  const auto& logger = call.handler.GetLogger();
  const ResourceName name = NameOf(call);
  if (name.text.empty()) {
    OMBRIX_LOG(logger, put ? kTrivia : kError, "%1 File name is empty.", tag);
    SendRestError(call.response, kInvalidEndpointsFile);
    return std::nullopt;
  }
  // Only a decoded name counts as reserved; a raw name falls through to the name check.
  if (name.decoded && name.text == kListingName) {
    if (put) {
      OMBRIX_LOG(logger, kError, "%1 File name \"all\" is reserved.", tag);
    } else {
      OMBRIX_LOG(logger, kError, "%1 File name \"all\" is reserved. Can't delete.", tag);
    }
    Answer(call, ResponseCode::MethodNotAllowed);
    return std::nullopt;
  }
  if (name.decoded && name.text == kDefaultName) {
    if (call.handler.GetDefaultEndpointsFile().empty()) {
      OMBRIX_LOG(logger, kError, "%1 Default endpoints file not set.", tag);
      Answer(call, ResponseCode::NotFound);
      return std::nullopt;
    }
    return call.handler.GetDefaultEndpointsFile();
  }
  if (call.handler.GetEndpointsDirectory().empty()) {
    OMBRIX_LOG(logger, kError, "%1 Endpoints directory not set.", tag);
    if (put) {
      SendRestError(call.response, kInvalidEndpointsFile);
    } else {
      Answer(call, ResponseCode::NotFound);
    }
    return std::nullopt;
  }
  if (!IsValidName(name)) {
    OMBRIX_LOG(logger, kError, "%1 Invalid file name: %2.", tag, PrintableFileName(name.text));
    SendRestError(call.response, kInvalidEndpointsFile);
    return std::nullopt;
  }
  // The directory is concatenated without adding a separator, and a valid name holds no '/', so
  // the path names an entry directly in that directory.
  return call.handler.GetEndpointsDirectory() + name.text;
}

// Repeats ChooseFile's checks with GET's answers: "all" goes to List, and an unset directory
// answers NotFound.
void EndpointFileResource::Read(const RestCall& call) {
  const auto& logger = call.handler.GetLogger();
  const ResourceName name = NameOf(call);
  if (name.text.empty()) {
    OMBRIX_LOG(logger, kError, "%1 File name is empty.", kGetTag);
    SendRestError(call.response, kInvalidEndpointsFile);
    return;
  }
  if (name.decoded && name.text == kListingName) {
    List(call);
    return;
  }
  std::string path;
  if (name.decoded && name.text == kDefaultName) {
    if (call.handler.GetDefaultEndpointsFile().empty()) {
      OMBRIX_LOG(logger, kError, "%1 Default endpoints file not set.", kGetTag);
      Answer(call, ResponseCode::NotFound);
      return;
    }
    path = call.handler.GetDefaultEndpointsFile();
  } else {
    if (call.handler.GetEndpointsDirectory().empty()) {
      OMBRIX_LOG(logger, kError, "%1 Endpoints directory not set.", kGetTag);
      Answer(call, ResponseCode::NotFound);
      return;
    }
    if (!IsValidName(name)) {
      OMBRIX_LOG(logger, kError, "%1 Invalid file name: %2.", kGetTag, PrintableFileName(name.text));
      SendRestError(call.response, kInvalidEndpointsFile);
      return;
    }
    path = call.handler.GetEndpointsDirectory() + name.text;
  }

  Ombrix::Ref<Ombrix::System::File> file;
  mFactory.GetFile(path, file);
  // A missing file answers NotFound and a directory an invalid-file error, both before any read is
  // tried.
  if (!file->Exists()) {
    OMBRIX_LOG(logger, kError, "%1 File not found: %2.", kGetTag, name.text);
    Answer(call, ResponseCode::NotFound);
    return;
  }
  if (file->IsDirectory()) {
    OMBRIX_LOG(logger, kError, "%1 File is directory: %2.", kGetTag, name.text);
    SendRestError(call.response, kInvalidEndpointsFile);
    return;
  }
  std::string text;
  try {
    text = ReadMapFolderFile(path, mFactory);
  } catch (const Ombrix::IOException& error) {
    // Not a regular file, or larger than any map: nothing a client can use.
    OMBRIX_LOG(logger, kError, "%1 Unable to read file %2: %3", kGetTag, PrintableFileName(name.text),
               Ombrix::StringUtil::LogSafe(error.what(), kLoggedReasonBytes));
    SendRestError(call.response, kInvalidEndpointsFile);
    return;
  }
  // Lines the classifier leaves out do not appear in the reply, so the image can hold fewer lines
  // than the file.
  const LineList lines = ClassifyEndpointsFile(text);
  SendJsonBody(call.response, EndpointsImageToJson(lines));
}

// An unset directory answers NoContent and a missing or non-directory path answers NotFound. A
// failed listing counts as empty, and an empty result after filtering also answers NotFound.
void EndpointFileResource::List(const RestCall& call) {
  const std::string& directoryPath = call.handler.GetEndpointsDirectory();
  if (directoryPath.empty()) {
    OMBRIX_LOG(call.handler.GetLogger(), kError, "%1 Endpoints directory not set.", kGetTag);
    Answer(call, ResponseCode::NoContent);
    return;
  }
  Ombrix::Ref<Ombrix::System::File> directory;
  mFactory.GetFile(directoryPath, directory);
  if (!directory->Exists() || !directory->IsDirectory()) {
    Answer(call, ResponseCode::NotFound);
    return;
  }
  std::vector<std::string> entries;
  try {
    entries = mFactory.ListDirectory(directoryPath);
  } catch (const Ombrix::Exception&) {
    // As an empty folder: nothing to list.
  }
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    // Entries that could not be named through the API, and subdirectories, are left out of the
    // listing.
    if (!IsValidEndpointsFileName(entry)) {
      continue;
    }
    Ombrix::Ref<Ombrix::System::File> file;
    mFactory.GetFile(directoryPath + entry, file);
    if (!file->IsDirectory()) {
      names.push_back(entry);
    }
  }
  if (names.empty()) {
    Answer(call, ResponseCode::NotFound);
    return;
  }
  // Each name is returned with kEndpointsPrefix in front, as a path the client can request.
  SendJsonBody(call.response, EndpointsListingToJson(kEndpointsPrefix, names));
}

// Steps run in order: choose the path, refuse a directory, parse the body, build the lines, render
// the text, run the route check, write, then reload. Every refusal returns before the write, so a
// refused PUT leaves the file as it was. A missing file is not an error here, because the write
// creates it.
void EndpointFileResource::Write(const RestCall& call) {
  const auto& logger = call.handler.GetLogger();
  const std::optional<std::string> path = ChooseFile(call, true);
  if (!path) {
    return;
  }
  // Replacing would rename the new file over a folder, or fail half-way.
  Ombrix::Ref<Ombrix::System::File> file;
  mFactory.GetFile(*path, file);
  if (file->IsDirectory()) {
    OMBRIX_LOG(logger, kError, "%1 File is directory: %2.", kPutTag, *path);
    SendRestError(call.response, kInvalidEndpointsFile);
    return;
  }

  const std::string body = ReadRequestBody(call.request);
  rapidjson::Document document;
  if (!ParseRequestJson(logger, kPutTag, body, document)) {
    SendRestError(call.response, kInvalidEndpointsFile);
    return;
  }
  LineList lines;
  std::string reason;
  if (!EndpointsImageFromJson(document, lines, reason)) {
    // The body itself is not logged: a map may name hosts and pins.
    OMBRIX_LOG(logger, kError, "%1 Invalid endpoints file content: %2 (%3 bytes)", kPutTag, reason, body.size());
    SendRestError(call.response, kInvalidEndpointsFile);
    return;
  }

  // The rendered text is what the route check sees and what is written, so both judge exactly the
  // same content.
  const std::string text = EndpointsFileText(lines);
  if (RefusedForRoutes(call, kPutTag, *path, text)) {
    return;
  }
  // The path holds the old or the new whole file at every moment: a missing
  // default map file would fail every map load.
  try {
    Ombrix::System::WriteFileDurably(*path, text, kFilePermissions);
  } catch (const Ombrix::Exception& error) {
    OMBRIX_LOG(logger, kError, "%1 %2", kPutTag, error.GetText());
    OMBRIX_LOG(logger, kVerbose, "%1 Failed to create/update file.", kPutTag);
    SendRestError(call.response, kCreateFileFailed);
    return;
  }
  // The handler answers the call with the result of the reload.
  call.handler.SendReloadResult(call);
}

// Unlike Write, a missing file answers NotFound. The route check runs before anything on disk
// changes.
void EndpointFileResource::Delete(const RestCall& call) {
  const auto& logger = call.handler.GetLogger();
  const std::optional<std::string> path = ChooseFile(call, false);
  if (!path) {
    return;
  }
  Ombrix::Ref<Ombrix::System::File> file;
  mFactory.GetFile(*path, file);
  if (!file->Exists()) {
    OMBRIX_LOG(logger, kError, "%1 File not found: %2.", kDeleteTag, *path);
    Answer(call, ResponseCode::NotFound);
    return;
  }
  if (file->IsDirectory()) {
    OMBRIX_LOG(logger, kError, "%1 File is directory: %2.", kDeleteTag, *path);
    SendRestError(call.response, kInvalidEndpointsFile);
    return;
  }

  // A string compare: a "default" request yields exactly this path, and so does a directory entry
  // that resolves to the same string.
  const bool isDefault = *path == call.handler.GetDefaultEndpointsFile();
  // The default file is about to become empty, so its new content is "". Any other file
  // disappears, which nullopt stands for.
  if (RefusedForRoutes(call, kDeleteTag, *path, isDefault ? std::optional<std::string>("") : std::nullopt)) {
    return;
  }
  if (isDefault) {
    // Emptied, never removed: every map load needs the default file.
    try {
      Ombrix::System::WriteFileDurably(*path, "", kFilePermissions);
    } catch (const Ombrix::Exception& error) {
      OMBRIX_LOG(logger, kError, "%1 %2", kDeleteTag, error.GetText());
      OMBRIX_LOG(logger, kVerbose, "%1 Failed to delete file.", kDeleteTag);
      SendRestError(call.response, kDeleteFileFailed);
      return;
    }
  } else if (!file->Delete()) {
    const Ombrix::SystemErrorCode error;
    OMBRIX_LOG(logger, kError, "%1 Failed to delete file %2: %3", kDeleteTag, *path, error.GetText());
    SendRestError(call.response, kDeleteFileFailed);
    return;
  }
  call.handler.SendReloadResult(call);
}

}  // namespace Rest
}  // namespace QuillProxy
