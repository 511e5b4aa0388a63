#include "apps/quillproxy/endpoints/machineCertificate.h"

#include <memory>
#include <mutex>

#include "tessard/tessardClient.h"

namespace QuillProxy {

namespace {

using Ombrix::Logging::kError;
using Ombrix::Logging::kInfo;
using Ombrix::Logging::kVerbose;
using Ombrix::Logging::kWarning;

constexpr size_t kReadChunk = 4096;

struct ClientStringDeleter {
  void operator()(char* text) const { TessardFreeString(text); }
};
using ClientString = std::unique_ptr<char, ClientStringDeleter>;

// Guards the certificate and key files: a reload on the serial queue and a
// listener build on an ADS thread may both ask the provider.
std::mutex& CertificateFilesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Removes what is at path, a link too (not what it points to).
void DeleteIfPresent(const std::string& path, Ombrix::System::SystemFactory& factory) {
  Ombrix::Ref<Ombrix::System::File> file;
  factory.GetFile(path, file);
  file->Delete();
}

// The file's new content written beside it, not yet in place. A failure is
// logged and thrown.
std::unique_ptr<Ombrix::System::DurableReplacement> PrepareCertificateFile(
    std::string_view data, const std::string& path, const std::string& permissions,
    const Ombrix::Logging::Logger& logger, Ombrix::System::SystemFactory& factory) {
  // ".old" is what an earlier version of this replace could leave behind.
  DeleteIfPresent(path + ".old", factory);
  try {
    return std::make_unique<Ombrix::System::DurableReplacement>(path, data, permissions);
  } catch (const Ombrix::Exception& error) {
    OMBRIX_LOG(logger, kError,
               "Exception happened while writing certificate file content. File: %1, exception: %2",
               path + ".new", error.what());
    throw;
  }
}

// Renames the prepared file into place. A failed rename is logged and keeps
// the old file; a folder that cannot be synced after it is only a warning,
// as the new file is in place.
void InstallCertificateFile(Ombrix::System::DurableReplacement& file, const Ombrix::Logging::Logger& logger) {
  try {
    file.Rename();
  } catch (const Ombrix::Exception&) {
    OMBRIX_LOG(logger, kError, "Error replacing certificate file: %1", file.GetPath());
    return;
  }
  try {
    file.SyncFolder();
  } catch (const Ombrix::Exception& error) {
    OMBRIX_LOG(logger, kWarning, "Certificate file %1 replaced, but not yet durably: %2", file.GetPath(),
               error.what());
  }
}

}  // namespace

namespace TessardClientWrap {

MachineCertificate FetchMachineCertificate(const std::string& serverName,
                                           const Ombrix::Logging::Logger& logger,
                                           FetchFailureStreak* streak) {
  char* certificate = nullptr;
  char* key = nullptr;
  const TessardStatus status = TessardGetSSLCertificate(serverName.c_str(), &certificate, &key);
  const ClientString certificateOwner(certificate);
  const ClientString keyOwner(key);
  if (status != TESSARD_OK) {
    const bool first = streak == nullptr || streak->Failed();
    if (first) {
      OMBRIX_LOG(logger, kError, "Error getting machine cert from tessard. RC=%1", status);
    } else {
      OMBRIX_LOG(logger, kVerbose, "Machine cert from tessard still unavailable. RC=%1", status);
    }
    throw TessardMachineCertException(first);
  }
  if (streak != nullptr && streak->Succeeded()) {
    OMBRIX_LOG(logger, kInfo, "Machine cert from tessard available again.");
  }
  return {certificate != nullptr ? certificate : "", key != nullptr ? key : ""};
}

}  // namespace TessardClientWrap

Ombrix::Http::TlsContext LoadTlsContext(const std::string& certificatePath,
                                        const std::string& keyPath,
                                        const std::string& serverName,
                                        const Ombrix::Logging::Logger& logger,
                                        Ombrix::System::SystemFactory& factory,
                                        TessardClientWrap::FetchFailureStreak* streak) {
  if (certificatePath.empty() || keyPath.empty()) {
    throw Ombrix::InvalidArgumentException(
        "In-memory creation of SSLcontext via corrib cert data doesn't work yet.Specify ssl "
        "certificateFile andprivateKeyFile. Stopping quillproxy.");
  }
  const std::lock_guard<std::mutex> lock(CertificateFilesMutex());
  try {
    TessardClientWrap::MachineCertificate fetched =
        TessardClientWrap::FetchMachineCertificate(serverName, logger, streak);
    WriteMachineCertificateFiles(certificatePath, keyPath, fetched, logger, factory);
    return {std::move(fetched.certificatePem), std::move(fetched.privateKeyPem)};
  } catch (const TessardClientWrap::TessardMachineCertException& error) {
    if (error.Reported()) {
      OMBRIX_LOG(logger, kWarning, "Ignoring error getting machine cert from tessard. Using local copy.");
    }
  }
  return {ReadWholeFile(certificatePath, factory), ReadWholeFile(keyPath, factory)};
}

void WriteMachineCertificateFiles(const std::string& certificatePath, const std::string& keyPath,
                                  const TessardClientWrap::MachineCertificate& certificate,
                                  const Ombrix::Logging::Logger& logger,
                                  Ombrix::System::SystemFactory& factory) {
  if (certificatePath.empty() || keyPath.empty()) {
    throw Ombrix::InvalidArgumentException("Invalid argument");
  }
  // Both are written before either is renamed: a failed write leaves the
  // old pair as it was, not a new certificate beside an old key.
  const auto certificateFile = PrepareCertificateFile(certificate.certificatePem, certificatePath, "", logger, factory);
  const auto keyFile = PrepareCertificateFile(certificate.privateKeyPem, keyPath, "0600", logger, factory);
  InstallCertificateFile(*certificateFile, logger);
  InstallCertificateFile(*keyFile, logger);
}

void ReplaceCertificateFile(std::string_view data, const std::string& path,
                            const std::string& permissions,
                            const Ombrix::Logging::Logger& logger,
                            Ombrix::System::SystemFactory& factory) {
  InstallCertificateFile(*PrepareCertificateFile(data, path, permissions, logger, factory), logger);
}

std::string ReadWholeFile(const std::string& path, Ombrix::System::SystemFactory& factory) {
  Ombrix::Ref<Ombrix::System::Reader> reader;
  factory.OpenFileForReading(path, reader);
  std::string content;
  char chunk[kReadChunk];
  for (;;) {
    const size_t count = reader->Read(chunk, sizeof(chunk));
    if (count < 1) {
      return content;
    }
    content.append(chunk, count);
  }
}

}  // namespace QuillProxy
