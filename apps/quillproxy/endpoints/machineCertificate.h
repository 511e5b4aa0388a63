// The machine certificate from the host's certificate daemon, with copies in
// the certificate and key files so the proxy still starts while the daemon is
// down.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "ombrix/exception.h"
#include "ombrix/http/basicRecords.h"
#include "ombrix/logging.h"
#include "ombrix/system.h"

namespace QuillProxy {

namespace TessardClientWrap {

class TessardMachineCertException : public Ombrix::Exception {
public:
  // reported: the failure was logged as an error, being the first of a streak.
  explicit TessardMachineCertException(bool reported = true)
      : Ombrix::Exception("Error fetching SSL Machine Cert from tessard."), mReported(reported) {}
  bool Reported() const { return mReported; }

private:
  bool mReported;
};

// Whether the daemon failed the last time it was asked. Shared by the
// providers of one owner, so a daemon that stays down is reported once, not
// before every push, and its return once.
class FetchFailureStreak {
public:
  // True when this failure begins a streak.
  bool Failed() { return !mFailing.exchange(true); }
  // True when this success ends one.
  bool Succeeded() { return mFailing.exchange(false); }

private:
  std::atomic<bool> mFailing{false};
};

struct MachineCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

// Asks the daemon; a non-zero status throws TessardMachineCertException. The
// failure is logged as an error unless streak says the last call failed too
// (then only at verbose level); the first success after a streak says so.
MachineCertificate FetchMachineCertificate(const std::string& serverName,
                                           const Ombrix::Logging::Logger& logger,
                                           FetchFailureStreak* streak = nullptr);

}  // namespace TessardClientWrap

// The TLS-context provider: fetches the certificate and refreshes both files,
// or falls back to the files when the daemon fails. Empty paths throw
// InvalidArgumentException. Calls are serialised, so two never replace the
// files at the same time. With a streak, a daemon that stays down is logged
// only at the first failure.
Ombrix::Http::TlsContext LoadTlsContext(const std::string& certificatePath,
                                        const std::string& keyPath,
                                        const std::string& serverName,
                                        const Ombrix::Logging::Logger& logger,
                                        Ombrix::System::SystemFactory& factory,
                                        TessardClientWrap::FetchFailureStreak* streak = nullptr);

// The certificate with the default mode, the key with "0600". Both new files
// are written before either is renamed into place.
void WriteMachineCertificateFiles(const std::string& certificatePath, const std::string& keyPath,
                                  const TessardClientWrap::MachineCertificate& certificate,
                                  const Ombrix::Logging::Logger& logger,
                                  Ombrix::System::SystemFactory& factory);

// Writes and syncs "<path>.new" (a stale one, or a link there, removed and
// the file created exclusively), then renames it over path, so path always
// holds a whole file. A failed write logs and throws; a failed rename logs
// and keeps the old file; a folder sync failing after the rename is only
// warned about. A stale "<path>.old" goes first.
void ReplaceCertificateFile(std::string_view data, const std::string& path,
                            const std::string& permissions,
                            const Ombrix::Logging::Logger& logger,
                            Ombrix::System::SystemFactory& factory);

// The whole content; the factory's exception when the file cannot be read.
std::string ReadWholeFile(const std::string& path, Ombrix::System::SystemFactory& factory);

}  // namespace QuillProxy
