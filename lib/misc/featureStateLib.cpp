// Loads the product's feature switches from the feature files, once.

#include <array>
#include <atomic>
#include <cstdlib>
#include <strings.h>

#include "featureStateLibInt.h"
#include "msgList.h"
#include "ombrix/dictionary.h"
#include "ombrix/utilityHalf.h"
#include "posix.h"

namespace FeatureStateInternal {
namespace {

// Environment variable naming the configuration folder; when it is unset, FeaturePath falls back
// to kDefaultDir.
constexpr char kConfigDirVariable[] = "KORVAN_CFG_DIR";
constexpr char kFeatureFile[] = "lumaraFeatures/lumaraFeatures.cfg";
constexpr char kTechPreviewFile[] = "lumaraFeatures/techPreview.cfg";
constexpr char kDefaultDir[] = "/etc/korvan";

// Entries point at one of these; null is unset.
const bool kEnabled = true;
// ReadFeatureFile and CurrentState compare entries by address, so sStates holds only pointers to
// these two objects or null.
const bool kDisabled = false;

// Builds the starting table from each feature's enabledByDefault, so before any file is read no
// entry is null and CurrentState reports only enabled or disabled.
std::array<const bool*, kFeatureCount> DefaultStates() {
  std::array<const bool*, kFeatureCount> states{};
  for (size_t i = 0; i < kFeatureCount; ++i) {
    states[i] = kFeatures[i].enabledByDefault ? &kEnabled : &kDisabled;
  }
  return states;
}

// Written only under sLock before sLoaded is set, read-only afterwards.
std::array<const bool*, kFeatureCount> sStates = DefaultStates();
// Set to 1 with release once both files are read; a reader that sees it with acquire also sees
// every sStates write made under the lock.
std::atomic<uint32_t> sLoaded{0};
MXUserExclLock* sLock = nullptr;  // guards loading sStates

// Anything but enabled or disabled, FEATURE_STATE_UNSET included, maps to null.
const bool* ToEntry(FeatureState state) {
  switch (state) {
    case FEATURE_STATE_ENABLED:
      return &kEnabled;
    case FEATURE_STATE_DISABLED:
      return &kDisabled;
    default:
      return nullptr;
  }
}

const char* StateWord(const bool* entry) { return entry != nullptr && *entry ? "enabled" : "disabled"; }
const char* StateWord(FeatureState state) {
  return state == FEATURE_STATE_ENABLED ? "enabled" : "disabled";
}

// "<dir>/<file>" under the configuration folder, or the built-in one.
char* FeaturePath(const char* file, const char* failure) {
  const char* dir = Posix_Getenv(kConfigDirVariable);
  // Joins folder and file with a slash, e.g. /etc/korvan/lumaraFeatures/lumaraFeatures.cfg when
  // the variable is unset. A failed allocation panics with the caller's message instead of
  // returning null.
  char* path = Str_Asprintf(nullptr, "%s%s%s", dir != nullptr ? dir : kDefaultDir, "/", file);
  if (path == nullptr) {
    Panic("%s", failure);
  }
  return path;
}

void LogAndFree(MsgList* errors) {
  MsgList_Log(errors);
  MsgList_Free(errors);
}

// Once the file loads, every entry is replaced by the file's value, so features it does not name
// become unset. If the file fails to load, its errors are logged and the defaults stay.
void ReadFeatureFile(uint32_t logMode) {
  char* path = FeaturePath(kFeatureFile,
                           "FeatureStateLib:Error: cannot write Feature State config file path.\n");
  Dictionary* dict = Dictionary_Create();
  MsgList* errors = nullptr;
  if (Dictionary_LoadEx(dict, path, &errors)) {
    if (logMode != FEATURE_STATE_LOG_QUIET) {
      Log("FeatureStateLib: reading feature states from config file: %s\n", path);
    }
    for (size_t i = 0; i < kFeatureCount; ++i) {
      FeatureState state = FeatureStateLib_ReadFeature(dict, kFeatures[i].name, logMode);
      const bool* entry = ToEntry(state);
      // Only LOG_CHANGES mode logs here, and only for a feature the file sets to a value other
      // than the current one; pointer inequality suffices because entries share kEnabled and
      // kDisabled.
      if (logMode == FEATURE_STATE_LOG_CHANGES && entry != nullptr && entry != sStates[i]) {
        Log("FeatureStateLib: Feature '%s' (default %s) is now %s\n", kFeatures[i].name,
            StateWord(sStates[i]), StateWord(state));
      }
      // Once the file is read, a feature it lacks is unset.
      sStates[i] = entry;
    }
  } else {
    LogAndFree(errors);
    if (logMode != FEATURE_STATE_LOG_QUIET) {
      Log("FeatureStateLib: Error while loading feature config file: %s, using default feature "
          "state values.\n",
          path);
    }
  }
  Dictionary_Free(dict);
  std::free(path);
}

// Runs after ReadFeatureFile and touches only features marked techPreview, so its values override
// the main file for those. It always reads with LOG_ALL, whatever mode Init got. A missing or
// unrecognized value leaves the entry as the main file set it.
void ReadTechPreviewFile() {
  char* path = FeaturePath(kTechPreviewFile,
                           "FeatureStateLib:Error: cannot write Tech Preview config file path.\n");
  Dictionary* dict = Dictionary_Create();
  MsgList* errors = nullptr;
  if (Dictionary_LoadEx(dict, path, &errors)) {
    for (size_t i = 0; i < kFeatureCount; ++i) {
      if (!kFeatures[i].techPreview) {
        continue;
      }
      FeatureState state =
          FeatureStateLib_ReadFeature(dict, kFeatures[i].name, FEATURE_STATE_LOG_ALL);
      if (state == FEATURE_STATE_UNSET) {
        Log("FeatureStateLib: Error reading info for Feature: %s, using default: disabled\n",
            kFeatures[i].name);
      } else {
        sStates[i] = ToEntry(state);
        Log("FeatureStateLib: Feature '%s' is now %s\n", kFeatures[i].name, StateWord(state));
      }
    }
  } else {
    LogAndFree(errors);
    Log("FeatureStateLib: Error while loading tech preview config file: %s, using default "
        "(disabled) for all Tech Preview features.\n",
        path);
  }
  Dictionary_Free(dict);
  std::free(path);
}

}  // namespace

// index is not checked; it must be below kFeatureCount.
FeatureState CurrentState(size_t index) {
  const bool* entry = sStates[index];
  return entry == nullptr ? FEATURE_STATE_UNSET
                          : *entry ? FEATURE_STATE_ENABLED : FEATURE_STATE_DISABLED;
}

}  // namespace FeatureStateInternal

// Matches the value case-insensitively, so "Enabled" counts as enabled; any other text yields
// UNSET but is still logged under LOG_ALL. The string from Dict_GetString is freed here.
extern "C" FeatureState FeatureStateLib_ReadFeature(Dictionary* dict, const char* name,
                                                    uint32_t logMode) {
  char* value = Dict_GetString(dict, nullptr, name);
  if (value == nullptr) {
    if (logMode != FEATURE_STATE_LOG_QUIET) {
      Warning("FeatureStateLib: %s = entry not in dict\n", name);
    }
    return FEATURE_STATE_UNSET;
  }
  FeatureState state = FEATURE_STATE_UNSET;
  if (strcasecmp(value, "enabled") == 0) {
    state = FEATURE_STATE_ENABLED;
  } else if (strcasecmp(value, "disabled") == 0) {
    state = FEATURE_STATE_DISABLED;
  }
  if (logMode == FEATURE_STATE_LOG_ALL) {
    Log("FeatureStateLib: %s = %s\n", name, value);
  }
  std::free(value);
  return state;
}

extern "C" void FeatureStateLib_InitWithLogMode(uint32_t logMode) {
  using namespace FeatureStateInternal;
  if (sLoaded.load(std::memory_order_acquire) != 0) {
    return;
  }
  MXUserExclLock* lock = MXUser_CreateSingletonExclLockInt(&sLock, "featureStateLock", 0);
  MXUser_AcquireExclLock(lock);
  // Checked again under the lock: a thread that waited here while another loaded must not read the
  // files a second time.
  if (sLoaded.load(std::memory_order_acquire) == 0) {
    ReadFeatureFile(logMode);
    // Order matters: the main file resets every entry, so the tech preview file must come after it
    // to keep its values.
    ReadTechPreviewFile();
    sLoaded.store(1, std::memory_order_release);
  }
  MXUser_ReleaseExclLock(lock);
}

extern "C" void FeatureStateLib_Init(void) {
  FeatureStateLib_InitWithLogMode(FEATURE_STATE_LOG_ALL);
}
