// The update facility over the project's HTTP agent and the minisign check.
#include "update/updater.hpp"

#include "sync-proto/encoding.hpp"
#include "update/signed_release.hpp"

namespace dovra::update {
namespace {

// A feed is a few kilobytes; a package is one program file.
constexpr std::size_t kMaxFeed = 1 << 20;
constexpr std::size_t kMaxPackage = std::size_t{512} << 20;
constexpr std::chrono::milliseconds kFeedLimit{30'000};
// A release host answers with one redirect to where the file is stored, perhaps after one more for a
// renamed project; a chain longer than a few is a loop or a misconfigured server.
constexpr int kMaxRedirects = 5;

std::string status_text(const char* what, std::uint16_t status) {
  return std::string(what) + " request failed with status: " + std::to_string(status);
}

}  // namespace

Result<Updater, std::string> Updater::build(ReleaseSource source, std::string running_version,
                                            std::filesystem::path program) {
  const auto key_file = sync_proto::base64_decode(source.public_key);
  if (!key_file) return fail(std::string("the signature key of the updater is not Base64"));
  auto key = read_minisign_key(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  if (!key) return fail(key.error());
  auto running = read_version(running_version);
  if (!running) return fail("the running program's " + running.error());
  return Updater(std::move(source), std::move(*running), *key, std::move(program));
}

remote::HttpSettings Updater::settings(std::chrono::milliseconds limit) const {
  remote::HttpSettings settings;
  settings.call_limit = limit;
  settings.trusted_certificates = source_.trusted_certificates;
  // The signature decides what is installed, not the host that served the feed or the package, so both
  // may come from wherever the release address sends us.
  settings.max_redirects = kMaxRedirects;
  return settings;
}

Result<std::optional<Release>, std::string> Updater::check() {
  auto http_settings = settings(kFeedLimit);
  http_settings.max_body = kMaxFeed;
  remote::HttpAgent agent(http_settings);
  auto reply = agent.perform("GET", source_.feed_url(), {"Accept: application/json"}, {});
  if (!reply) return fail(reply.error().text);
  if (reply->status < 200 || reply->status > 299) return fail(status_text("Update feed", reply->status));
  auto release = read_feed(reply->body, kPlatform);
  if (!release) return fail(release.error());
  if (compare_versions(release->parsed, running_) != std::strong_ordering::greater) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

Result<SignedRelease, std::string> Updater::vouch(const MinisignSignature& signature, const Release& release) const {
  // The comment is read only once it is known to be the one the key signed.
  if (auto verified = verify_trusted_comment(signature, key_); !verified) return fail(verified.error());
  auto signed_release = read_release_comment(signature.trusted_comment);
  if (!signed_release) return fail(signed_release.error());
  if (auto matched = match_signed_release(*signed_release, release, running_); !matched) {
    return fail(matched.error());
  }
  return std::move(*signed_release);
}

Result<void, std::string> Updater::check_signed_release(const Release& release) const {
  auto signature = read_minisign_signature(release.signature);
  if (!signature) return fail(signature.error());
  if (auto vouched = vouch(*signature, release); !vouched) return fail(vouched.error());
  return {};
}

Result<StagedPackage, std::string> Updater::download(const Release& release, const ChunkCallback& on_chunk) {
  auto staged = StagedPackage::create_beside(program_);
  if (!staged) return fail(staged.error());
  auto http_settings = settings(download_limit_);
  http_settings.max_body = kMaxPackage;
  remote::HttpAgent agent(http_settings);
  std::string sink_failure;
  const auto status = agent.stream_get(release.url, {"Accept: application/octet-stream"},
                                       [&](std::string_view chunk, std::optional<std::uint64_t> announced) {
                                         if (auto written = staged->write(chunk); !written) {
                                           sink_failure = written.error();
                                           return false;
                                         }
                                         if (on_chunk(chunk.size(), announced)) return true;
                                         sink_failure = kDownloadStoppedText;
                                         return false;
                                       });
  if (!sink_failure.empty()) return fail(sink_failure);
  if (!status) return fail(status.error().text);
  if (*status < 200 || *status > 299) return fail(status_text("Download", *status));
  return std::move(*staged);
}

Result<VerifiedPackage, std::string> Updater::verify(StagedPackage package, const Release& release) const {
  auto signature = read_minisign_signature(release.signature);
  if (!signature) return fail(signature.error());
  auto vouched = vouch(*signature, release);
  if (!vouched) return fail(vouched.error());
  if (auto matches = verify_minisign_file(package.path(), *signature, key_); !matches) return fail(matches.error());
  return VerifiedPackage(std::move(package), std::move(*vouched));
}

}  // namespace dovra::update
