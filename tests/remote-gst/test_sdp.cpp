// Choosing the offer's H.264 entry, reading what a description agreed, and the offer's and answer's
// JSON form.
#include <gtest/gtest.h>

#include "remote/gst/sdp.hpp"
#include "remote/peer.hpp"

namespace dovra::remote {
namespace {

// An offer shaped like a browser's: several H.264 entries, the wanted one neither first nor under 102.
std::string offer_with(const std::string& video_lines, const std::string& formats) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n" +
         video_lines + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
}

TEST(OfferedPayloadType, PicksTheEntryWithTheSameProfileAndPacketizationMode) {
  const std::string browser_like =
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
      "a=rtpmap:106 H264/90000\r\na=fmtp:106 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
      "a=rtpmap:108 H264/90000\r\na=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n";
  struct Case {
    const char* name;
    std::string lines;
    std::string formats;
    std::optional<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"a browser's list", browser_like, "96 102 106 108 109", 108},
      {"another level, upper-case hex", "a=rtpmap:120 h264/90000\r\na=fmtp:120 profile-level-id=42E034;packetization-mode=1\r\n",
       "120", 120},
      {"only mode 0", "a=rtpmap:106 H264/90000\r\na=fmtp:106 packetization-mode=0;profile-level-id=42e01f\r\n", "106",
       std::nullopt},
      {"only Baseline without the constraint flag",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42001f\r\n", "102", std::nullopt},
      {"no profile-level-id means 42000a", "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\n", "97",
       std::nullopt},
      {"VP8 only", "a=rtpmap:96 VP8/90000\r\n", "96", std::nullopt},
      {"an entry not listed on the m-line is ignored", browser_like, "96 102 106", std::nullopt},
      {"another clock rate", "a=rtpmap:108 H264/48000\r\na=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n",
       "108", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gst::find_offered_payload_type(offer_with(c.lines, c.formats), h264_capability()), c.expected);
  }
}

TEST(NegotiatedCodecs, ListsTheSectionsCodecsUnlessItSendsNothing) {
  const std::string codecs = "a=rtpmap:108 H264/90000\r\na=rtpmap:109 rtx/90000\r\n";
  struct Case {
    const char* name;
    std::string section;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"sending", "m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\na=mid:video0\r\na=sendonly\r\n" + codecs, {108, 109}},
      {"rejected", "m=video 0 UDP/TLS/RTP/SAVPF 108\r\na=mid:video0\r\na=sendonly\r\n" + codecs, {}},
      {"inactive", "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:video0\r\na=inactive\r\n" + codecs, {}},
      {"receive only", "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:video0\r\na=recvonly\r\n" + codecs, {}},
      {"another media id", "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:video1\r\na=sendonly\r\n" + codecs, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = gst::negotiated_codecs_of("v=0\r\n" + c.section, "video0");
    std::vector<std::uint8_t> types;
    for (const auto& codec : found) types.push_back(codec.payload_type);
    EXPECT_EQ(types, c.expected);
    if (!found.empty()) {
      EXPECT_EQ(found.front().mime_type, "video/H264");
    }
  }
}

TEST(SessionDescriptionText, ReadsTheObjectStrictlyAndLeavesTheTypeToTheStack) {
  struct Case {
    const char* text;
    std::string expected;  // "type|sdp" or the error message
  };
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0\r\n"})", "offer|v=0\r\n"},
      {R"({"sdp":"x","extra":[1,2],"type":"Unspecified"})", "Unspecified|x"},
      {R"({"type":"offer"})", "channel: missing field `sdp`"},
      {R"({"sdp":"x"})", "channel: missing field `type`"},
      {R"({"type":"offer","sdp":"a","sdp":"b"})", "channel: duplicate field `sdp`"},
      {R"({"type":"bogus","sdp":"x"})", "channel: unknown session description type `bogus`"},
      {R"({"type":1,"sdp":"x"})", "channel: `type` is not a string"},
      {R"(["offer","x"])", "channel: expected a session description object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_session_description(c.text);
    EXPECT_EQ(read ? read->type + "|" + read->sdp : remote_error_text(read.error()), c.expected);
  }
  // Plain SDP and trailing bytes fail with the JSON reader's own text.
  for (const char* bad : {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", R"({"type":"offer","sdp":"x"} x)"}) {
    auto read = read_session_description(bad);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(remote_error_text(read.error()).rfind("channel: ", 0), 0u);
  }
}

TEST(SessionDescriptionText, WritesTypeThenSdpCompactlyAndRefusesInvalidText) {
  auto written = write_session_description({"answer", "v=0\r\na=\"q\"\r\n"});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, R"({"type":"answer","sdp":"v=0\r\na=\"q\"\r\n"})");
  auto invalid = write_session_description({"answer", "v=0 \xff"});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(remote_error_text(invalid.error()).rfind("channel: [json.exception.type_error.316]", 0), 0u);
}

TEST(PeerSettings, DefaultsAreOneStunServerTheIpv4WildcardAndTwentySeconds) {
  PeerConfig config = default_peer_config();
  ASSERT_EQ(config.ice_servers.size(), 1u);
  ASSERT_EQ(config.ice_servers[0].urls.size(), 1u);
  const std::string& url = config.ice_servers[0].urls[0];
  EXPECT_EQ(url.rfind("stun:", 0), 0u);
  EXPECT_EQ(url.substr(url.size() - 5), ":3478");
  EXPECT_TRUE(config.ice_servers[0].username.empty() && config.ice_servers[0].credential.empty());
  EXPECT_EQ(config.bind_addresses, std::vector<std::string>{"0.0.0.0:0"});
  EXPECT_EQ(config.timeout, std::chrono::seconds(20));
}

}  // namespace
}  // namespace dovra::remote
