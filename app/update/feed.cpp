// The feed described to the project's record reader.
#include "update/feed.hpp"

#include <array>

#include "remote-proto/json_fields.hpp"
#include "remote-proto/json_reader.hpp"

namespace dovra::update {
namespace {

using nlohmann::json;
using remote_proto::JsonField;
using remote_proto::Presence;

// Platforms stays raw JSON: read_feed reads only the requested platform's entry, so other
// platforms' entries are never checked.
struct FeedTop {
  std::string version;
  std::string notes;
  json platforms;
};

struct PlatformEntry {
  std::string url;
  std::string signature;
};

// Accepts any object and moves it out of the parsed document, leaving the per-platform reading to
// read_feed; a non-object gets the reader's wrong-type text.
remote_proto::FieldFailure read_platforms(json& value, FeedTop& out) {
  if (!value.is_object()) return remote_proto::invalid_type_text(value, "a map of platforms");
  out.platforms = std::move(value);
  return std::nullopt;
}

// Version and platforms must be present; notes may be missing or null.
constexpr std::array kTopFields = {
    remote_proto::json_field<&FeedTop::version>("version"),
    remote_proto::json_field<&FeedTop::notes>("notes", Presence::OptionalOrNull),
    JsonField<FeedTop>{"platforms", Presence::Required, &read_platforms},
};

constexpr std::array kPlatformFields = {
    remote_proto::json_field<&PlatformEntry::url, const json>("url"),
    remote_proto::json_field<&PlatformEntry::signature, const json>("signature"),
};

}  // namespace

Result<Release, std::string> read_feed(std::string_view text, std::string_view platform) {
  // Every failure gets the same lead, e.g. a missing "linux-x86_64" gives "the update feed does
  // not read: no release for the platform "linux-x86_64"".
  auto framed = [](std::string reason) { return fail("the update feed does not read: " + std::move(reason)); };
  auto top = remote_proto::read_json_strict(text);
  if (!top) return framed(top.error());
  auto feed = remote_proto::read_record(*top, kTopFields, "struct Feed");
  if (!feed) return framed(feed.error());
  // The version is parsed before the platform is looked up, so a bad version fails the feed even
  // when the platform entry is also missing.
  auto version = read_version(feed->version);
  if (!version) return framed(version.error());
  const auto entry_value = feed->platforms.find(std::string(platform));
  if (entry_value == feed->platforms.end()) {
    return framed("no release for the platform \"" + std::string(platform) + "\"");
  }
  auto entry = remote_proto::read_record(*entry_value, kPlatformFields, "struct Platform");
  if (!entry) return framed(entry.error());
  // Both the version text and its parsed form are kept; update_install compares the text with the
  // version the page asks for.
  return Release{std::move(feed->version), std::move(*version), std::move(feed->notes), std::move(entry->url),
                 std::move(entry->signature)};
}

}  // namespace dovra::update
