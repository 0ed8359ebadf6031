// The built-in release source. The test values come in as compile definitions of this file only.
#include "update/release.hpp"

namespace dovra::update {

ReleaseSource release_source() {
#if defined(DOVRA_UPDATE_TEST_BASE)
  return ReleaseSource{DOVRA_UPDATE_TEST_BASE, DOVRA_UPDATE_TEST_KEY, DOVRA_UPDATE_TEST_CERTIFICATES};
#else
  // A stand-in key that no release has been signed with; the maker's release key replaces it before the
  // first release.
  return ReleaseSource{
      "https://github.com/dovra-team/dovra-remote-app/releases/download/",
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDY1QzAwODBFRUE0Mjc3QgpSV1I3SjZUdWdBQmNSbWZueTg4SnZmeVVaeEdPQU5qTFo3ZVhXbnRZTHc5eVNMQUpMOEFNVnJDZQo=",
      "",
  };
#endif
}

}  // namespace dovra::update
