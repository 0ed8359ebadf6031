// The release feed: one JSON document naming the newest release, its notes and, per platform, where its
// package is and the package's minisign signature text:
//   {"version": "1.2.0", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "untrusted comment: ...\n..."}}}
#pragma once

#include <string>
#include <string_view>

#include "sync-proto/result.hpp"
#include "update/version.hpp"

namespace dovra::update {

struct Release {
  std::string version;  // as the feed writes it; it is what the page shows and sends back
  Version parsed;
  std::string notes;  // "" when the feed has none
  std::string url;
  std::string signature;
};

// Reads the feed strictly: a valid version, text values, and an entry for `platform`; other platforms'
// entries and unknown members are skipped, so that the feed can grow. A failure names what is wrong.
Result<Release, std::string> read_feed(std::string_view text, std::string_view platform);

}  // namespace dovra::update
