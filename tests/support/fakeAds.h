// A controller that records what it was asked and answers what the test set.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>

#include "apps/quillproxy/ads/ads.h"
#include "tests/support/testSupport.h"

namespace QuillTest {

class FakeAds final : public QuillProxy::ADS::Ads {
public:
  void Start() override {
    if (failStart) {
      throw std::runtime_error("controller start failed");
    }
    starts.Add();
  }
  void ReloadConfig() override {
    configReloads.Add();
    if (duringConfigReload) {
      duringConfigReload();
    }
  }
  void SetSslContext(Ombrix::Http::TlsContextProvider) override {}
  QuillProxy::ADS::UpdateResult ReloadEndpoints() override {
    endpointReloads.Add();
    std::lock_guard<std::mutex> lock(mMutex);
    return mReloadResult;
  }
  QuillProxy::ADS::UpdateResult CommitConfiguration() override {
    commits.Add();
    std::lock_guard<std::mutex> lock(mMutex);
    return mCommitResult;
  }

  void SetCommitResult(QuillProxy::ADS::UpdateResult result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCommitResult = std::move(result);
  }
  void SetReloadResult(QuillProxy::ADS::UpdateResult result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReloadResult = std::move(result);
  }

  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetActiveConfiguration() const override { return active; }

  // What the REST resources read and change; set before requests arrive.
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> active = Ombrix::Http::ProxyConfiguration::Create();
  bool failStart = false;  // set before Start
  // Runs inside each ReloadConfig, after it was counted; set while none runs.
  std::function<void()> duringConfigReload;
  Counter starts;
  Counter configReloads;
  Counter endpointReloads;
  Counter commits;

private:
  std::mutex mMutex;  // guards the two results
  QuillProxy::ADS::UpdateResult mCommitResult;
  QuillProxy::ADS::UpdateResult mReloadResult;
};

}  // namespace QuillTest
