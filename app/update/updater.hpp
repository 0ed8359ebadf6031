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

namespace dovra::update {

// The length of one chunk received and the length the server announced, if any; false stops the download.
using ChunkCallback = std::function<bool(std::size_t length, std::optional<std::uint64_t> announced)>;

inline constexpr const char* kDownloadStoppedText = "The download of the update was stopped.";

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
  // it as the offered release (check_signed_release again, so no caller can install without it).
  Result<void, std::string> verify(const StagedPackage& package, const Release& release) const;

  // Renames the verified package over the program.
  Result<void, std::string> install(StagedPackage& package) const { return package.install_over(program_); }

  const std::filesystem::path& program() const { return program_; }
  const ReleaseSource& source() const { return source_; }

 private:
  Updater(ReleaseSource source, Version running, MinisignKey key, std::filesystem::path program)
      : source_(std::move(source)), running_(std::move(running)), key_(key), program_(std::move(program)) {}
  remote::HttpSettings settings(std::chrono::milliseconds limit) const;

  ReleaseSource source_;
  Version running_;
  MinisignKey key_;
  std::filesystem::path program_;
  std::chrono::seconds download_limit_{900};
};

}  // namespace dovra::update
