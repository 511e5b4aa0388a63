// Checks a message against the validation annotations of the xDS API, the
// way the data plane checks a resource before it accepts it, and against the
// few rules the data plane keeps in its own code (envoyOwnRules.h). A
// resource that breaks one of them is refused, and the refusal holds up
// every later push: changes are checked with this before they are
// committed, and tests run it over everything they produce.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apps/quillproxy/ads/envoyOwnRules.h"

namespace google::protobuf {
class Message;
}

namespace QuillProxy {
namespace ADS {

// The data plane's default limit on the size of a compiled RE2 program.
inline constexpr int kMaxRegexProgramSize = 100;

// Where RE2's compile times are read from; tests pass their own.
using RegexClock = std::function<std::chrono::steady_clock::time_point()>;
RegexClock SteadyRegexClock();

// What RE2 says of each regular expression met so far: one set serves a
// whole change, so an expression sent many times is compiled once. Each
// compile is held to a memory budget a little over what a program of the
// size limit needs, so a larger one is given up early rather than built to
// RE2's default budget first.
//
// RE2's parser has no budget of its own, and some short texts take it long
// (each Unicode class about a tenth of a millisecond). Where the checks hold
// a queue others wait on, bounded cost adds two limits the data plane does
// not have, both on the text alone: an expression longer than
// kMaxCheckedRegexBytes is refused unread (one that compiles within the
// program-size limit is far shorter), and so is the first expression that
// would take the set's cost (regexCost.h) past kMaxChangeRegexCost, and the
// change with it. The clock only tells how long the compiles took.
class RegexVerdicts {
public:
  enum class Cost { kUnbounded, kBounded };
  explicit RegexVerdicts(int maxProgramSize = kMaxRegexProgramSize, Cost cost = Cost::kUnbounded,
                         RegexClock clock = SteadyRegexClock());

  // Empty when the data plane takes the expression; otherwise the rule it
  // breaks, the expression quoted.
  const std::string& Check(const std::string& regex);
  int MaxProgramSize() const { return mMaxProgramSize; }
  // What the expressions compiled so far cost, and how long RE2 took.
  uint64_t SpentCost() const { return mCost; }
  std::chrono::steady_clock::duration CompileTime() const { return mCompileTime; }

private:
  const int mMaxProgramSize;
  const bool mBounded;
  const RegexClock mClock;
  uint64_t mCost = 0;
  std::chrono::steady_clock::duration mCompileTime{};
  std::unordered_map<std::string, std::string> mVerdicts;
};

inline constexpr size_t kMaxCheckedRegexBytes = 1024;

// How many regular expressions the checks have compiled in this process.
uint64_t RegexCompileCount();

// The most a change may make the checks read of certificate, key and CA
// texts, each distinct text counted once and as at least
// kMinCountedCertificateBytes, where the checks hold a queue others wait on
// (bounded cost). The data plane has no such bound. Measured here, files
// read, hashed and judged: 32 MiB of real certificates in about 0.3 s, of
// the costliest text found (certificates whose names hold many entries)
// in about 0.7 s. A text counts as at least 16 KiB: a leaf and its key
// cost about that much to judge however short they are.
inline constexpr uint64_t kMaxChangeCertificateBytes = uint64_t{32} << 20;
inline constexpr uint64_t kMinCountedCertificateBytes = uint64_t{16} << 10;

// What one change's data sources come to, kept across its checks: each
// file read once however many data sources name it, and the certificate,
// key and CA texts judged, each counted once by its digest against
// kMaxChangeCertificateBytes when bounded.
class DataSourceReads {
public:
  struct File {
    DataFile read;       // within bound; kUnreadable also for a path the data plane refuses
    size_t bound = 0;
    std::string digest;  // TextDigest of read.text, once asked for
  };

  explicit DataSourceReads(bool bounded) : mBounded(bounded) {}

  // The file at path as read within bound, or as read before within a
  // larger one (its text may then be longer than bound). Read again only
  // when a read within a smaller bound stopped short.
  File& Read(const std::string& path, size_t bound);
  // The file as read before in this change, or null.
  const File* Find(const std::string& path) const;
  static const std::string& DigestOf(File& file);

  // Counts a text of that digest and size as read for the change; false
  // when, bounded, it would take the change past kMaxChangeCertificateBytes.
  bool Charge(const std::string& digest, size_t bytes);

private:
  const bool mBounded;
  std::unordered_map<std::string, File> mFiles;  // by path
  std::unordered_set<std::string> mCharged;      // digests
  uint64_t mChargedBytes = 0;
};

// How many files the checks have read in this process.
uint64_t DataFileReadCount();

// What the checks of one change have found so far, kept across their
// calls: each regular expression's verdict, the packed settings (Any
// contents) found clean, which route after route repeats, and the data
// sources read.
struct ChangeMemo {
  explicit ChangeMemo(int maxProgramSize = kMaxRegexProgramSize,
                      RegexVerdicts::Cost cost = RegexVerdicts::Cost::kUnbounded,
                      RegexClock clock = SteadyRegexClock())
      : regexes(maxProgramSize, cost, std::move(clock)), sources(cost == RegexVerdicts::Cost::kBounded) {}

  RegexVerdicts regexes;
  std::unordered_set<std::string> cleanAnys;  // type URL, a newline, the bytes
  DataSourceReads sources;
};

struct ValidationOptions {
  int maxRegexProgramSize = kMaxRegexProgramSize;
  // Stop at the first broken rule: its caller refuses on it.
  bool firstOnly = false;
  // Kept across the calls of one change; null: one for this call alone
  // (then with maxRegexProgramSize).
  ChangeMemo* memo = nullptr;
  // Read the files data sources name, and the certificates and keys they
  // hold inline or in those files, as the data plane does when it loads them.
  // A certificate then needs both its chain and its key.
  bool checkDataSources = false;
};

// Walks the message and everything below it, unpacking each Any through the
// generated pool, and returns one line per broken rule, each starting with
// the field path ("filter_chains[0].filters[0].typed_config<...>.stat_prefix").
// Empty when the message keeps every rule.
//
// Covered: required messages and oneofs; string and bytes lengths, const,
// prefix/suffix/contains, in/not_in, pattern and the header-name/value
// forms; enum defined_only, const, in/not_in; numeric and duration bounds,
// also through wrapper types; repeated and map sizes with their item rules;
// Any type lists. Every Any must name a type the generated pool knows.
// Every RegexMatcher's expression must compile with RE2 within
// maxRegexProgramSize. Beyond the annotations: headers added or removed
// must be modifiable and added values well-formed substitution formats;
// durations at most kMaxDurationSeconds; CLUSTER_PROVIDED only on a cluster
// type that provides a load balancer; certificate pins well formed; direct
// response bodies within the route table's limit (by default
// kDefaultMaxDirectResponseBodyBytes). With checkDataSources, what the data
// plane reads when it loads data sources: files readable, neither under
// /dev/, /sys/ or /proc/ nor reached through them, each certificate with
// its chain and its key, and certificate chains, private keys and trusted
// CAs, inline or read from their files, as FindCertificateFaults and
// NotPemCertificates judge them (CertificateVerdicts keeps their
// verdicts), within kMaxChangeCertificateBytes where bounded.
// Values quoted in the lines are cut to 64 bytes, on a character boundary;
// data-source text is never quoted.
std::vector<std::string> FindEnvoyViolations(const google::protobuf::Message& message,
                                             const ValidationOptions& options);
std::vector<std::string> FindEnvoyViolations(const google::protobuf::Message& message,
                                             int maxRegexProgramSize = kMaxRegexProgramSize);

}  // namespace ADS
}  // namespace QuillProxy
