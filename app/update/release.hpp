// Where releases come from and the key that signs them: the one place that names them. A test build
// replaces both (and adds a certificate to trust) through the CMake option DOVRA_UPDATE_TEST_RELEASE or the
// DOVRA_UPDATE_TEST_* values; a shipping build has neither the replacement nor the extra trust.
#pragma once

#include <string>
#include <string_view>

namespace dovra::update {

struct ReleaseSource {
  // Ends with "/releases/download/"; the feed and every package live under it.
  std::string base;
  // Standard Base64 of the two-line minisign public-key file.
  std::string public_key;
  // A PEM file of certificates to trust instead of the system's; empty in a shipping build.
  std::string trusted_certificates;

  std::string feed_url() const { return base + "dovra-remote/latest.json"; }
  // Every package's address begins with this.
  std::string download_prefix() const { return base + "dovra-remote-v"; }
};

// The built-in source of this build.
ReleaseSource release_source();

// The feed's key for the packages of the platform this program was built for.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
#error "no release platform name for this processor"
#endif

}  // namespace dovra::update
