// The update facility: built from a release source, it checks the feed and that the release's signature
// names the offered release, downloads its package beside the program with a callback per chunk, verifies
// it against the source's minisign key and installs it over the program. Errors are English texts, worded
// for people by update_error_text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "remote/http.hpp"
#include "sync-proto/result.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"
#include "update/release.hpp"
#include "update/signed_release.hpp"

namespace dovra::update {

// The length of one chunk received and the length the server announced, if any; false stops the download.
using ChunkCallback = std::function<bool(std::size_t length, std::optional<std::uint64_t> announced)>;

inline constexpr const char* kDownloadStoppedText = "The download of the update was stopped.";

class Updater;

// A downloaded package that matched its release's signature, with the release that signature vouched for.
// Only Updater::verify makes one, and it takes the staged file away from its caller, so nothing more can be
// written into it between the check and the install; install takes nothing else.
class VerifiedPackage {
 public:
  VerifiedPackage(VerifiedPackage&&) noexcept = default;
  VerifiedPackage& operator=(VerifiedPackage&&) = delete;
  VerifiedPackage(const VerifiedPackage&) = delete;

  const std::filesystem::path& path() const { return package_.path(); }
  // The release as its signature's trusted comment names it.
  const SignedRelease& release() const { return release_; }

 private:
  friend class Updater;
  VerifiedPackage(StagedPackage package, SignedRelease release)
      : package_(std::move(package)), release_(std::move(release)) {}
  StagedPackage package_;
  SignedRelease release_;
};

class Updater {
 public:
  // Fails when the source's public key does not read as a minisign key.
  static Result<Updater, std::string> build(ReleaseSource source, std::string running_version,
                                            std::filesystem::path program);

  // The feed's release when it is newer than the running version, none otherwise.
  Result<std::optional<Release>, std::string> check();

  // Whether the release's signature vouches for it as the offered release, newer than the running one, by
  // its trusted comment (see signed_release.hpp). Needs only the feed, so a package that could never be
  // installed is not even fetched.
  Result<void, std::string> check_signed_release(const Release& release) const;

  void set_download_limit(std::chrono::seconds limit) { download_limit_ = limit; }

  // Streams the release's package into a new file beside the program. The file is created before the
  // request, so a folder this user cannot write fails without a download. A chunk callback that answers
  // false ends it with kDownloadStoppedText.
  Result<StagedPackage, std::string> download(const Release& release, const ChunkCallback& on_chunk);

  // The gate before install: the package matches the release's signature, and that signature vouches for
  // it as the offered release (what check_signed_release checks, done again on the one reading of the
  // signature that also checks the file). A package that fails is removed.
  Result<VerifiedPackage, std::string> verify(StagedPackage package, const Release& release) const;

  // Renames the verified package over the program; once, as it takes the package (removed if it fails).
  Result<void, std::string> install(VerifiedPackage package) const { return package.package_.install_over(program_); }

  const std::filesystem::path& program() const { return program_; }
  const ReleaseSource& source() const { return source_; }

 private:
  Updater(ReleaseSource source, Version running, MinisignKey key, std::filesystem::path program)
      : source_(std::move(source)), running_(std::move(running)), key_(key), program_(std::move(program)) {}
  remote::HttpSettings settings(std::chrono::milliseconds limit) const;
  Result<SignedRelease, std::string> vouch(const MinisignSignature& signature, const Release& release) const;

  ReleaseSource source_;
  Version running_;
  MinisignKey key_;
  std::filesystem::path program_;
  std::chrono::seconds download_limit_{900};
};

}  // namespace dovra::update
