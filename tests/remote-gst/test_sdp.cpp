// Choosing the offer's H.264 entry, reading what a description agreed, and the offer's and answer's
// JSON form.
#include <algorithm>
#include <map>
#include <sstream>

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

TEST(OfferedExtensions, TakesTheMediaSetUpsExtensionsUnderTheOffersIdsFromTheFirstVideoSection) {
  const std::vector<std::string> wanted = new_media_setup().header_extensions;
  const std::string browser_like =
      "a=rtpmap:108 H264/90000\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
      "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n";
  using Found = std::vector<gst::HeaderExtension>;
  const Found all = {{3, kTransportWideCcUri}, {4, kMidUri}, {10, kStreamIdUri}, {11, kRepairedStreamIdUri}};
  struct Case {
    const char* name;
    std::string sdp;
    Found expected;
  };
  const Case cases[] = {
      {"a browser's list, others left out", offer_with(browser_like, "108"), all},
      {"a direction after the id, attributes after the URI",
       offer_with("a=extmap:7/sendrecv urn:ietf:params:rtp-hdrext:sdes:mid extra\r\n", "108"), {{7, kMidUri}}},
      {"ids a one-byte header cannot carry",
       offer_with("a=extmap:15 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                  "a=extmap:0 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
                  "a=extmap:16 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
                  "a=extmap:x http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n", "108"),
       {}},
      {"only in the audio section",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:1\r\n", {}},
      {"a second video section",
       offer_with("", "108") + "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:3\r\na=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
       {}},
      {"no video section", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gst::find_offered_extensions(c.sdp, "video", wanted), c.expected);
  }
}

TEST(AnswerFeedback, TransportCcStaysOnlyWhereTheSectionMapsTransportWideSequenceNumbers) {
  const std::string session = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
  const std::string feedback = "a=rtcp-fb:108 nack\r\na=rtcp-fb:108 nack pli\r\na=rtcp-fb:108 transport-cc\r\n";
  const std::string without = "a=rtcp-fb:108 nack\r\na=rtcp-fb:108 nack pli\r\n";
  const std::string numbered = "a=extmap:4 " + std::string(kTransportWideCcUri) + "\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:0\r\na=rtpmap:108 H264/90000\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtcp-fb:111 transport-cc\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {"mapped", session + video + feedback + numbered, session + video + feedback + numbered},
      {"not mapped", session + video + feedback, session + video + without},
      {"mapped in another section only", session + video + feedback + audio + numbered,
       session + video + without + audio + numbered},
      {"LF line ends", "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 108\na=rtcp-fb:108 transport-cc\n",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gst::without_unbacked_feedback(c.answer), c.expected);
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

// Offers made of small parts: a session with its own extra lines, then sections of "m=" line and lines.
using TextLines = std::vector<std::string>;

std::string offer_text(const TextLines& session_extra, const std::vector<TextLines>& sections,
                       const char* line_end = "\r\n") {
  std::string out;
  for (const auto& line : TextLines{"v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0"}) out += line + line_end;
  for (const auto& line : session_extra) out += line + line_end;
  for (const auto& section : sections)
    for (const auto& line : section) out += line + line_end;
  return out;
}

// One transport of the offerer, told apart from the others by `n` in every line.
TextLines transport(int n) {
  const std::string t = std::to_string(n);
  return {"a=candidate:" + t + " 1 udp 2113937151 127.0.0." + t + " 5000" + t + " typ host",
          "a=ice-ufrag:ufrag" + t,
          "a=ice-pwd:password-of-transport-" + t,
          "a=ice-options:trickle" + std::string(n % 2 == 0 ? " ice2" : ""),
          "a=fingerprint:sha-256 0" + t + ":AB:CD",
          "a=setup:" + std::string(n % 2 == 0 ? "passive" : "actpass"),
          "a=end-of-candidates"};
}

TextLines section(const std::string& m_line, const std::string& mid, const TextLines& transport_lines,
                  const TextLines& more = {}) {
  TextLines out{m_line, "c=IN IP4 127.0.0.1"};
  out.insert(out.end(), transport_lines.begin(), transport_lines.end());
  out.push_back("a=mid:" + mid);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

TextLines with(TextLines lines, const TextLines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

TextLines without(TextLines lines, std::string_view prefix) {
  std::erase_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
  return lines;
}

bool is_transport_line(std::string_view line) {
  for (const char* name : {"a=ice-ufrag:", "a=ice-pwd:", "a=ice-options:", "a=candidate:", "a=end-of-candidates",
                           "a=fingerprint:", "a=setup:"})
    if (line.starts_with(name)) return true;
  return false;
}

// What a description says: the transport lines of each section by mid (sorted), and every other line
// (sorted, so that only losses and additions count).
struct Reading {
  std::map<std::string, TextLines> transports;
  TextLines others;
};

Reading read_offer(const std::string& sdp) {
  Reading out;
  std::vector<std::string> section;
  auto close_section = [&] {
    std::string mid;
    TextLines transport_lines;
    for (const auto& line : section) {
      if (line.starts_with("a=mid:")) mid = line.substr(6);
      (is_transport_line(line) ? transport_lines : out.others).push_back(line);
    }
    std::sort(transport_lines.begin(), transport_lines.end());
    if (!section.empty()) out.transports[mid] = transport_lines;
    section.clear();
  };
  std::istringstream in(sdp);
  bool in_media = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      close_section();
      in_media = true;
    }
    (in_media ? section : out.others).push_back(line);
  }
  close_section();
  std::sort(out.others.begin(), out.others.end());
  return out;
}

TextLines sorted(TextLines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

constexpr const char* kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 108";
constexpr const char* kAudio = "m=audio 9 UDP/TLS/RTP/SAVPF 111";
constexpr const char* kData = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
constexpr const char* kBundledAudio = "m=audio 0 UDP/TLS/RTP/SAVPF 111";
constexpr const char* kBundledData = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel";

TEST(PreparedOffer, EveryBundledSectionUsesTheTransportOfTheGroupsFirstMid) {
  const TextLines session_defaults = {"a=ice-ufrag:session", "a=ice-pwd:password-of-the-session",
                                      "a=ice-options:trickle", "a=fingerprint:sha-256 00:AB:CD", "a=setup:actpass"};
  const TextLines candidate_only = {transport(5)[0]};
  struct Case {
    const char* name;
    TextLines session;
    std::vector<TextLines> sections;
    std::map<std::string, TextLines> expected;  // mid -> transport lines afterwards
  };
  const Case cases[] = {
      {"each section its own credentials, as JSEP has them",
       {"a=group:BUNDLE 0 1 2"},
       {section(kVideo, "0", transport(1)), section(kAudio, "1", transport(2)), section(kData, "2", transport(3))},
       {{"0", sorted(transport(1))}, {"1", sorted(transport(1))}, {"2", sorted(transport(1))}}},
      {"the group's first mid is not the first section",
       {"a=group:BUNDLE 1 0"},
       {section(kVideo, "0", transport(1)), section(kData, "1", transport(2))},
       {{"0", sorted(transport(2))}, {"1", sorted(transport(2))}}},
      {"mids that are not numbers",
       {"a=group:BUNDLE data video"},
       {section(kVideo, "video", transport(1)), section(kData, "data", transport(2))},
       {{"video", sorted(transport(2))}, {"data", sorted(transport(2))}}},
      {"bundle-only sections carry no transport",
       {"a=group:BUNDLE 0 1 2"},
       {section(kVideo, "0", transport(1)), section(kBundledAudio, "1", {}, {"a=bundle-only"}),
        section(kBundledData, "2", {}, {"a=bundle-only"})},
       {{"0", sorted(transport(1))}, {"1", sorted(transport(1))}, {"2", sorted(transport(1))}}},
      {"a member without credentials of its own",
       {"a=group:BUNDLE 0 1"},
       {section(kVideo, "0", transport(1)), section(kData, "1", without(transport(2), "a=ice-"))},
       {{"0", sorted(transport(1))}, {"1", sorted(transport(1))}}},
      {"session-level transport moves into every section",
       with({"a=group:BUNDLE 0 1"}, session_defaults),
       {section(kVideo, "0", candidate_only), section(kData, "1", {})},
       {{"0", sorted(with(candidate_only, session_defaults))}, {"1", sorted(with(candidate_only, session_defaults))}}},
      {"a section's own line overrides the session's",
       with({"a=group:BUNDLE 0 1"}, session_defaults),
       {section(kVideo, "0", {"a=ice-ufrag:own0", "a=setup:passive"}), section(kData, "1", {"a=ice-ufrag:own1"})},
       {{"0", sorted({"a=ice-ufrag:own0", "a=setup:passive", "a=ice-pwd:password-of-the-session",
                      "a=ice-options:trickle", "a=fingerprint:sha-256 00:AB:CD"})},
        {"1", sorted({"a=ice-ufrag:own0", "a=setup:passive", "a=ice-pwd:password-of-the-session",
                      "a=ice-options:trickle", "a=fingerprint:sha-256 00:AB:CD"})}}},
      {"several fingerprints of the tagged section",
       {"a=group:BUNDLE 0 1"},
       {section(kVideo, "0", with(transport(1), {"a=fingerprint:sha-384 11:22"})), section(kData, "1", transport(2))},
       {{"0", sorted(with(transport(1), {"a=fingerprint:sha-384 11:22"}))},
        {"1", sorted(with(transport(1), {"a=fingerprint:sha-384 11:22"}))}}},
      {"without BUNDLE each section keeps its own",
       {},
       {section(kVideo, "0", transport(1)), section(kData, "1", transport(2))},
       {{"0", sorted(transport(1))}, {"1", sorted(transport(2))}}},
      {"without BUNDLE, session defaults still move down",
       session_defaults,
       {section(kVideo, "0", candidate_only), section(kData, "1", transport(2))},
       {{"0", sorted(with(candidate_only, session_defaults))}, {"1", sorted(transport(2))}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string crlf = offer_text(c.session, c.sections);
    auto prepared = gst::prepare_offer(crlf);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    Reading after = read_offer(*prepared);
    EXPECT_EQ(after.transports, c.expected);
    // Nothing else is lost or added, bar the session's transport defaults now in the sections.
    TextLines others_before = read_offer(crlf).others;
    std::erase_if(others_before, [&](const std::string& line) { return is_transport_line(line); });
    EXPECT_EQ(after.others, others_before);
    EXPECT_TRUE(prepared->ends_with("\r\n"));
    auto count = [&](char wanted) { return std::count(prepared->begin(), prepared->end(), wanted); };
    EXPECT_EQ(count('\n'), count('\r')) << "every line ends in CRLF";
    auto from_lf = gst::prepare_offer(offer_text(c.session, c.sections, "\n"));
    ASSERT_TRUE(from_lf.ok());
    EXPECT_EQ(*from_lf, *prepared) << "LF alone reads the same";
  }
}

TEST(PreparedOffer, OffersWebrtcbinWouldAnswerWronglyAreRefusedWithTheirReason) {
  const TextLines bundled = {"a=group:BUNDLE 0 1"};
  struct Case {
    const char* name;
    TextLines session;
    std::vector<TextLines> sections;
    std::string refusal;
  };
  const Case cases[] = {
      {"two BUNDLE groups",
       {"a=group:BUNDLE 0", "a=group:BUNDLE 1"},
       {section(kVideo, "0", transport(1)), section(kData, "1", transport(2))},
       "the offer has more than one BUNDLE group"},
      {"a section outside the group",
       {"a=group:BUNDLE 0 1"},
       {section(kVideo, "0", transport(1)), section(kData, "1", transport(2)), section(kAudio, "2", transport(3))},
       "media section 2 of the offer is outside its BUNDLE group"},
      {"the group starts with an unknown mid",
       {"a=group:BUNDLE 7 0 1"},
       {section(kVideo, "0", transport(1)), section(kData, "1", transport(2))},
       "the offer's BUNDLE group starts with the mid 7, which none of its media sections has"},
      {"the group starts with a bundle-only section",
       {"a=group:BUNDLE 1 0"},
       {section(kVideo, "0", transport(1)), section(kBundledData, "1", {}, {"a=bundle-only"})},
       "the first media section of the offer's BUNDLE group (mid 1) has no transport of its own"},
      {"the group starts with a rejected section",
       bundled,
       {section(kBundledAudio, "0", transport(1)), section(kData, "1", transport(2))},
       "the first media section of the offer's BUNDLE group (mid 0) has no transport of its own"},
      {"a section without a mid",
       bundled,
       {section(kVideo, "0", transport(1)), without(section(kData, "1", transport(2)), "a=mid:")},
       "media section 1 of the offer has no mid"},
      {"two sections with one mid",
       bundled,
       {section(kVideo, "0", transport(1)), section(kData, "0", transport(2))},
       "two media sections of the offer have the mid 0"},
      {"no ICE user fragment for the tagged section",
       bundled,
       {section(kVideo, "0", without(transport(1), "a=ice-ufrag")), section(kData, "1", transport(2))},
       "the offer has no a=ice-ufrag line for its media section 0"},
      {"no ICE password for the tagged section",
       bundled,
       {section(kVideo, "0", without(transport(1), "a=ice-pwd")), section(kData, "1", transport(2))},
       "the offer has no a=ice-pwd line for its media section 0"},
      {"no fingerprint for the tagged section",
       bundled,
       {section(kVideo, "0", without(transport(1), "a=fingerprint")), section(kData, "1", transport(2))},
       "the offer has no a=fingerprint line for its media section 0"},
      {"no setup role for the tagged section",
       bundled,
       {section(kVideo, "0", without(transport(1), "a=setup")), section(kData, "1", transport(2))},
       "the offer has no a=setup line for its media section 0"},
      {"no credentials in a section without BUNDLE",
       {},
       {section(kVideo, "0", transport(1)), section(kData, "1", without(transport(2), "a=ice-"))},
       "the offer has no a=ice-ufrag line for its media section 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = gst::prepare_offer(offer_text(c.session, c.sections));
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), c.refusal);
  }
}

// webrtcbin reads only the first group line: a BUNDLE group behind another kind would go unseen.
TEST(PreparedOffer, TheBundleGroupComesFirstAmongTheGroups) {
  auto prepared = gst::prepare_offer(
      offer_text({"a=group:LS 0 1", "a=msid-semantic: WMS", "a=group:BUNDLE 0 1"},
                 {section(kVideo, "0", transport(1)), section(kAudio, "1", transport(2))}));
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  auto bundle = prepared->find("a=group:BUNDLE 0 1\r\n");
  EXPECT_LT(bundle, prepared->find("a=group:LS 0 1\r\n"));
  EXPECT_LT(prepared->find("a=group:LS 0 1\r\n"), prepared->find("a=msid-semantic: WMS\r\n"));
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
