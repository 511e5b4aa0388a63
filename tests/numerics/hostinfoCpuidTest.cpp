// Processor and hypervisor detection with injected CPUID leaves and backdoor
// answers, and a run of everything on this machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hostinfoCpuid.h"
#include "lib/misc/hostinfoCpuidInt.h"
#include "tests/support/testSupport.h"

namespace {

using HostinfoCpuid::Registers;

// Registers whose EBX, ECX, EDX spell a hypervisor signature.
Registers Signed(uint32_t eax, const char* signature) {
  // The signature is copied four bytes each into EBX, ECX and EDX in that order, so it must be at
  // least 12 bytes long.
  Registers r{eax, 0, 0, 0};
  std::memcpy(&r.ebx, signature, 4);
  std::memcpy(&r.ecx, signature + 4, 4);
  std::memcpy(&r.edx, signature + 8, 4);
  return r;
}

// Leaf 0 vendors are spelt in EBX, EDX, ECX.
Registers Vendor(uint32_t eax, const char* vendor) {
  // The same 12-byte copy as Signed, but with EDX filled before ECX.
  Registers r{eax, 0, 0, 0};
  std::memcpy(&r.ebx, vendor, 4);
  std::memcpy(&r.edx, vendor + 4, 4);
  std::memcpy(&r.ecx, vendor + 8, 4);
  return r;
}

class FakeCpuid final : public HostinfoCpuid::Source {
public:
  explicit FakeCpuid(std::map<uint32_t, Registers> leaves) : mLeaves(std::move(leaves)) {}
  // Leaves missing from the map read as all zeros, which is how the tests express an absent leaf;
  // the subleaf is ignored.
  Registers Read(uint32_t leaf, uint32_t) const override {
    // mReads is mutable so that the const Read can still count calls for KindIsComputedOnce.
    ++mReads;
    const auto found = mLeaves.find(leaf);
    return found == mLeaves.end() ? Registers{0, 0, 0, 0} : found->second;
  }
  int Reads() const { return mReads; }

private:
  std::map<uint32_t, Registers> mLeaves;
  mutable int mReads = 0;
};

class FakeChannel final : public HostinfoCpuid::BackdoorChannel {
public:
  // Records every request and returns one fixed answer, kNoAnswer unless a test sets another.
  uint32_t Call(const HostinfoCpuid::BackdoorRequest& request) override {
    requests.push_back(request);
    return answer;
  }
  uint32_t answer = HostinfoCpuid::kNoAnswer;
  std::vector<HostinfoCpuid::BackdoorRequest> requests;
};

class HostinfoCpuidTest : public ::testing::Test {
protected:
  // Only the pointer is stored, so each test keeps its source alive while calling; TearDown puts
  // back the default source and channel.
  void Use(const FakeCpuid& source) { HostinfoCpuid::SetSource(&source); }
  void TearDown() override {
    HostinfoCpuid::SetSource(nullptr);
    HostinfoCpuid::SetBackdoorChannel(nullptr);
  }
};

// Leaf 1 ECX bit 31, the hypervisor-present flag.
constexpr uint32_t kHypervisorBit = 1u << 31;

// Takes ownership of a malloc'd string and frees it, mapping null to "(null)" so results compare
// as text.
std::string Take(char* text) {
  std::string copy = text == nullptr ? "(null)" : text;
  std::free(text);
  return copy;
}

TEST_F(HostinfoCpuidTest, BackdoorKindDecisions) {
  struct Row {
    const char* what;
    std::map<uint32_t, Registers> leaves;
    bool touch;
    HostinfoCpuid::BackdoorKind kind;
  };
  using HostinfoCpuid::BackdoorKind;
  // A kind other than kIoPort needs all of these: the hypervisor bit, a signature leaf whose
  // maximum reaches 0x40000010, the matching signature, and nonzero feature bits in ECX of leaf
  // 0x40000010. ECX 1 gives kVmmcall; ECX 3 with maximum 0x40000011 gives kVmcall.
  const Row rows[] = {
      {"no hypervisor bit", {{0x40000000, Signed(0x40000010, "KorvanKorvan")}, {0x40000010, {0, 0, 3, 0}}},
       false, BackdoorKind::kIoPort},
      {"bit without a signature leaf", {{1, {0, 0, kHypervisorBit, 0}}}, false,
       BackdoorKind::kIoPort},
      {"signature, maximum leaf below", {{1, {0, 0, kHypervisorBit, 0}}, {0x40000000, Signed(0x4000000F, "KorvanKorvan")}, {0x40000010, {0, 0, 3, 0}}},
       false, BackdoorKind::kIoPort},
      {"no feature bits", {{1, {0, 0, kHypervisorBit, 0}}, {0x40000000, Signed(0x40000010, "KorvanKorvan")}, {0x40000010, {0, 0, 0, 0}}},
       false, BackdoorKind::kIoPort},
      {"vmmcall", {{1, {0, 0, kHypervisorBit, 0}}, {0x40000000, Signed(0x40000010, "KorvanKorvan")}, {0x40000010, {0, 0, 1, 0}}},
       true, BackdoorKind::kVmmcall},
      {"vmcall", {{1, {0, 0, kHypervisorBit, 0}}, {0x40000000, Signed(0x40000011, "KorvanKorvan")}, {0x40000010, {0, 0, 3, 0}}},
       true, BackdoorKind::kVmcall},
      {"another hypervisor", {{1, {0, 0, kHypervisorBit, 0}}, {0x40000000, Signed(0x40000010, "XenVMMXenVMM")}, {0x40000010, {0, 0, 3, 0}}},
       false, BackdoorKind::kIoPort},
  };
  for (const Row& row : rows) {
    FakeCpuid source(row.leaves);
    Use(source);
    FakeChannel channel;
    HostinfoCpuid::SetBackdoorChannel(&channel);
    // TouchBackDoor is true only for the two kinds that are not the port.
    EXPECT_EQ(Hostinfo_TouchBackDoor(), row.touch) << row.what;
    // Sends exactly one request, command 100 with the backdoor magic, over the kind decided for
    // this source; each new source brings a fresh decision.
    Hostinfo_GetNestedBuildNum();
    ASSERT_EQ(channel.requests.size(), 1u) << row.what;
    EXPECT_EQ(channel.requests[0].kind, row.kind) << row.what;
    EXPECT_EQ(channel.requests[0].command, 100u);
    EXPECT_EQ(channel.requests[0].magic, HostinfoCpuid::kBackdoorMagic);
    HostinfoCpuid::SetBackdoorChannel(nullptr);
  }
}

TEST_F(HostinfoCpuidTest, KindIsComputedOnce) {
  FakeCpuid source({{1, {0, 0, kHypervisorBit, 0}},
                    {0x40000000, Signed(0x40000010, "KorvanKorvan")},
                    {0x40000010, {0, 0, 2, 0}}});
  Use(source);
  EXPECT_TRUE(Hostinfo_TouchBackDoor());
  const int reads = source.Reads();
  // The three reads are leaves 1, 0x40000000 and 0x40000010; while the source stays the same,
  // later calls, NestingSupported included, read no leaf again.
  EXPECT_EQ(reads, 3);
  EXPECT_TRUE(Hostinfo_TouchBackDoor());
  Hostinfo_NestingSupported();
  EXPECT_EQ(source.Reads(), reads);
}

TEST_F(HostinfoCpuidTest, BackdoorAnswers) {
  FakeCpuid source({});
  Use(source);
  FakeChannel channel;
  HostinfoCpuid::SetBackdoorChannel(&channel);
  struct Row {
    uint32_t answer;
    bool nesting;
    bool synchronizedTscs;  // bit 1
    bool replay;            // bit 2
  };
  // Nesting needs an answer of at least 2 that is not 0xFFFFFFFF. Bits 1 and 2 count only while
  // the top bit is clear, so 0x80000006 reports nesting alone.
  const Row rows[] = {
      {0, false, false, false},          {1, false, false, false},
      {2, true, true, false},            {6, true, true, true},
      {0xFFFFFFFE, true, false, false},  // top bit: no VCPU facts
      {0xFFFFFFFF, false, false, false}, {0x80000006, true, false, false},
  };
  for (const Row& row : rows) {
    channel.answer = row.answer;
    EXPECT_EQ(Hostinfo_NestingSupported(), row.nesting) << row.answer;
    EXPECT_EQ(Hostinfo_SynchronizedVTSCs(), row.synchronizedTscs) << row.answer;
    EXPECT_EQ(Hostinfo_NestedHVReplaySupported(), row.replay) << row.answer;
    // The build number is the raw answer, whatever its bits.
    EXPECT_EQ(Hostinfo_GetNestedBuildNum(), row.answer);
  }
  // The first two requests of the run carry commands 0x2003F and 0x44.
  EXPECT_EQ(channel.requests[0].command, 0x2003Fu);
  EXPECT_EQ(channel.requests[1].command, 0x44u);
  // The channel of this build: never answers.
  HostinfoCpuid::SetBackdoorChannel(nullptr);
  EXPECT_FALSE(Hostinfo_NestingSupported());
  EXPECT_FALSE(Hostinfo_SynchronizedVTSCs());
  EXPECT_EQ(Hostinfo_GetNestedBuildNum(), 0xFFFFFFFFu);
}

TEST_F(HostinfoCpuidTest, Vendors) {
  const std::pair<const char*, uint32_t> rows[] = {{"GenuineIntel", CPUID_VENDOR_INTEL},
                                                   {"AuthenticAMD", CPUID_VENDOR_AMD},
                                                   {"HygonGenuine", CPUID_VENDOR_HYGON},
                                                   {"SomeoneElse!", CPUID_VENDOR_UNKNOWN}};
  for (const auto& [vendor, code] : rows) {
    // Leaf 0 EAX gives the highest basic leaf, 0xD; leaf 1 EAX is the version, and ECX and EDX are
    // the two feature words.
    FakeCpuid source({{0, Vendor(0xD, vendor)}, {1, {0x000306A9, 0, 0x7FBAE3FF, 0xBFEBFBFF}}});
    Use(source);
    HostinfoCpuIdInfo info{};
    ASSERT_TRUE(Hostinfo_GetCpuid(&info)) << vendor;
    EXPECT_EQ(info.vendor, code) << vendor;
    EXPECT_EQ(info.version, 0x000306A9u);
    // 0x000306A9 splits into stepping 9, model 0xA and family 6 from its low three nibbles; the
    // extended-model nibble 3 is not folded into model.
    EXPECT_EQ(info.family, 6);
    EXPECT_EQ(info.model, 0xA);
    EXPECT_EQ(info.stepping, 9);
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(info.features, 0xBFEBFBFFu);
    EXPECT_EQ(info.extendedFeatures, 0x7FBAE3FFu);
  }
  QuillTest::ScopedCapture capture;
  FakeCpuid none({});
  Use(none);
  HostinfoCpuIdInfo info{};
  // With every leaf zero there is no information, so the call fails and logs one record.
  EXPECT_FALSE(Hostinfo_GetCpuid(&info));
  ASSERT_EQ(capture->Records().size(), 1u);
  EXPECT_EQ(capture->Records()[0].message, "HOSTINFO: No CPUID information available.");
}

TEST_F(HostinfoCpuidTest, CpuidStringStopsAtTheHighestLeaf) {
  // Leaf 0 reports 0xB as the highest leaf and leaf 0x80000000 reports 0x80000004. Leaves that
  // read as all zeros (2 to 9, 0xB, 0x80000002 to 0x80000004) are left out, and 0x80000008 lies
  // past the maximum.
  FakeCpuid source({{0, {0xB, 1, 2, 3}},
                    {1, {4, 5, 6, 7}},
                    {0xA, {8, 9, 10, 11}},
                    {0x80000000, {0x80000004, 0, 0, 0}},
                    {0x80000001, {12, 13, 14, 15}},
                    {0x80000008, {16, 17, 18, 19}}});
  Use(source);
  // Each entry is the leaf, a colon, then EAX, EBX, ECX and EDX as eight upper-case hex digits
  // each; entries are joined by "-".
  EXPECT_EQ(Take(Hostinfo_GetCpuidStr()),
            "00000000:0000000B000000010000000200000003-"
            "00000001:00000004000000050000000600000007-"
            "0000000A:00000008000000090000000A0000000B-"
            "80000000:80000004000000000000000000000000-"
            "80000001:0000000C0000000D0000000E0000000F");

  QuillTest::ScopedCapture capture;
  // An extended maximum of 0x10 is below 0x80000000, so the extended range is dropped and logged.
  FakeCpuid basicOnly({{0, {0, 1, 2, 3}}, {0x80000000, {0x10, 0, 0, 0}}});
  Use(basicOnly);
  EXPECT_EQ(Take(Hostinfo_GetCpuidStr()), "00000000:00000000000000010000000200000003");
  ASSERT_EQ(capture->Records().size(), 1u);
  EXPECT_EQ(capture->Records()[0].message,
            "HOSTINFO: No CPUID information available. Based = 80000000.");
}

TEST_F(HostinfoCpuidTest, HypervisorSignatures) {
  QuillTest::ScopedCapture capture;
  FakeCpuid bare({});
  Use(bare);
  // Without the hypervisor bit, both signature calls return null.
  EXPECT_EQ(Hostinfo_HypervisorCPUIDSig(), nullptr);
  EXPECT_EQ(Hostinfo_HypervisorInterfaceSig(), nullptr);
  Hostinfo_LogHypervisorCPUID();
  EXPECT_FALSE(Hostinfo_TouchXen());

  FakeCpuid unsigned_({{1, {0, 0, kHypervisorBit, 0}}});
  Use(unsigned_);
  // With the bit set but no leaf 0x40000000, the vendor signature is an empty string, not null.
  EXPECT_EQ(Take(Hostinfo_HypervisorCPUIDSig()), "");
  EXPECT_EQ(Hostinfo_HypervisorInterfaceSig(), nullptr);
  Hostinfo_LogHypervisorCPUID();

  FakeCpuid hyperV({{1, {0, 0, kHypervisorBit, 0}},
                    {0x40000000, Signed(0x40000001, "Microsoft Hv")},
                    {0x40000001, {0x31237648, 0, 0, 0}}});
  Use(hyperV);
  EXPECT_TRUE(Hostinfo_HyperV());
  EXPECT_FALSE(Hostinfo_TouchXen());
  // The interface signature is EAX of leaf 0x40000001, read as four characters.
  EXPECT_EQ(Take(Hostinfo_HypervisorInterfaceSig()), "Hv#1");
  Hostinfo_LogHypervisorCPUID();

  FakeCpuid xen({{1, {0, 0, kHypervisorBit, 0}}, {0x40000000, Signed(0x40000000, "XenVMMXenVMM")}});
  Use(xen);
  EXPECT_TRUE(Hostinfo_TouchXen());
  EXPECT_FALSE(Hostinfo_HyperV());
  EXPECT_EQ(Hostinfo_HypervisorInterfaceSig(), nullptr);  // leaf 0x40000001 not reported

  std::vector<std::string> messages;
  for (const auto& record : capture->Records()) {
    messages.push_back(record.message);
  }
  // Records from all four sources in call order; the dump lists leaves from 0x40000000 up to the
  // maximum that the signature leaf reports.
  const std::vector<std::string> expected{
      "HOSTINFO: Hypervisor not found. CPUID hypervisor bit is not set.",
      "HOSTINFO: CPUID hypervisor bit is set, but no hypervisor vendor signature is present.",
      "HOSTINFO: CPUID hypervisor bit is set, but no hypervisor interface signature is present.",
      "HOSTINFO: CPUID hypervisor bit is set, but no hypervisor vendor signature is present.",
      "CPUID level          EAX          EBX          ECX          EDX",
      "0x40000000    0x40000001   0x7263694d   0x666f736f   0x76482074",
      "0x40000001    0x31237648   0x00000000   0x00000000   0x00000000",
      "HOSTINFO: CPUID hypervisor bit is set, but no hypervisor interface signature is present.",
  };
  EXPECT_EQ(messages, expected);
}

TEST_F(HostinfoCpuidTest, EverythingRunsOnThisMachine) {
  // Reads the real processor and asserts only the start of the dump, plus the answers fixed by the
  // default channel, which never answers.
  HostinfoCpuid::SetSource(nullptr);
  QuillTest::ScopedCapture capture;
  HostinfoCpuIdInfo info{};
  EXPECT_TRUE(Hostinfo_GetCpuid(&info));
  const std::string dump = Take(Hostinfo_GetCpuidStr());
  EXPECT_EQ(dump.compare(0, 9, "00000000:"), 0) << dump;
  std::free(Hostinfo_HypervisorCPUIDSig());
  std::free(Hostinfo_HypervisorInterfaceSig());
  Hostinfo_LogHypervisorCPUID();
  Hostinfo_HyperV();
  Hostinfo_TouchXen();
  EXPECT_FALSE(Hostinfo_TouchVirtualPC());
  Hostinfo_TouchBackDoor();
  EXPECT_FALSE(Hostinfo_NestingSupported());
  EXPECT_FALSE(Hostinfo_SynchronizedVTSCs());
  EXPECT_FALSE(Hostinfo_NestedHVReplaySupported());
  EXPECT_EQ(Hostinfo_GetNestedBuildNum(), 0xFFFFFFFFu);
  EXPECT_FALSE(HostType_OSIsNBX());  // a Linux kernel
  EXPECT_FALSE(HostType_OSIsSimulator());
}

}  // namespace
