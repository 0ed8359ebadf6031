// accept_offer and the connected peer against headless Chromium on 127.0.0.1: the answer's content, the
// data channel both ways, H.264 pictures decoded by the browser and the header extensions they arrive
// with, an offer without H.264, and the ends.
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <sstream>

#include <asio/experimental/awaitable_operators.hpp>

#include "remote-gst/fixtures.hpp"
#include "remote-gst/rtp_capture.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::remote::test {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One connected session: the browser's offer answered by accept_offer through the local meeting point.
class BrowserSession : public ::testing::Test {
 protected:
  // Returns the answer's SDP text as the browser received it.
  // `rewrite` changes the offer's SDP on its way to the host, as another offerer might have written it.
  std::string connect(const json& options = json::object(),
                      const std::function<std::string(const std::string&)>& rewrite = {}) {
    browser_ = std::make_unique<BrowserViewer>(options);
    EXPECT_TRUE(browser_->started());
    auto offer = browser_->offer();
    EXPECT_TRUE(offer) << browser_->transcript();
    if (!offer) return {};
    json description = json::parse((*offer)["sdp"].get<std::string>());
    if (rewrite) description["sdp"] = rewrite(description["sdp"].get<std::string>());
    offer_sdp_ = description["sdp"].get<std::string>();
    auto started = Clock::now();
    auto accepted = start_accept(rt_, local_config(), meeting_point_.host, meeting_point_.request(description.dump()));
    auto reply = meeting_point_.reply_within(kAnswerLimit);
    EXPECT_TRUE(reply && reply->kind == "answer");
    if (!reply) return {};
    EXPECT_EQ(reply->body["session"], "session-7");
    EXPECT_EQ(reply->body["trusted_until"], 0);
    std::string answer_text = reply->body["sdp"];
    browser_->command({{"cmd", "answer"}, {"sdp", answer_text}});
    EXPECT_EQ(accepted.wait_for(30s), std::future_status::ready);
    auto result = accepted.get();
    EXPECT_TRUE(result.ok()) << remote_error_text(result.error());
    if (!result) return {};
    std::printf("[ figures ] offer -> channel open on loopback: %.0f ms\n", ms_since(started));
    accepted_ = std::move(*result);
    auto answer = json::parse(answer_text);
    EXPECT_EQ(answer_text.substr(0, 17), R"({"type":"answer",)");
    return answer["sdp"];
  }

  // The viewer's next message as text, "(ended)" when the inbound queue ended, "(timed out)" after `limit`.
  std::string next_message(std::chrono::seconds limit = 15s) {
    using namespace asio::experimental::awaitable_operators;
    auto got = rt_.block_on([](Peer& peer, std::chrono::seconds wait)
                                -> runtime::Task<std::variant<std::optional<Bytes>, std::monostate>> {
      co_return co_await (peer.recv() || runtime::sleep_for(wait));
    }(peer(), limit));
    if (got.index() == 1) return "(timed out)";
    const auto& message = std::get<0>(got);
    return message ? std::string(message->begin(), message->end()) : "(ended)";
  }

  Peer& peer() { return *accepted_.peer; }
  VideoTrack& video() { return *accepted_.video; }

  runtime::Runtime rt_;
  LocalMeetingPoint meeting_point_;
  std::unique_ptr<BrowserViewer> browser_;
  std::string offer_sdp_;
  AcceptedOffer accepted_;
};

std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The payload type of the offer's H.264 entry that the host can send: packetization mode 1, 42e01f.
std::string offered_h264_type(const std::string& offer) {
  for (const auto& line : lines_of(offer)) {
    if (line.rfind("a=fmtp:", 0) != 0) continue;
    if (line.find("packetization-mode=1") != std::string::npos && line.find("profile-level-id=42e01f") != std::string::npos)
      return line.substr(7, line.find(' ') - 7);
  }
  return {};
}

// "m=video PORT PROTO FIRST ..." -> {PORT, FIRST}.
std::pair<std::string, std::string> video_line(const std::string& sdp) {
  for (const auto& line : lines_of(sdp)) {
    if (line.rfind("m=video ", 0) != 0) continue;
    std::istringstream words(line.substr(8));
    std::string port, proto, first;
    words >> port >> proto >> first;
    return {port, first};
  }
  return {};
}

bool has_loopback_host_candidate(const std::string& sdp) {
  for (const auto& line : lines_of(sdp))
    if (line.rfind("a=candidate:", 0) == 0 && line.find(" 127.0.0.1 ") != std::string::npos &&
        line.find(" typ host") != std::string::npos)
      return true;
  return false;
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(BrowserSession, AnswerCarriesTheChosenH264EntryTheSsrcAndItsCandidates) {
  std::string answer = connect();
  ASSERT_FALSE(answer.empty());
  std::string type = offered_h264_type(offer_sdp_);
  ASSERT_FALSE(type.empty()) << "the browser offered no 42e01f entry";
  auto [port, first_type] = video_line(answer);
  EXPECT_NE(port, "0") << "the video section is not rejected";
  EXPECT_EQ(first_type, type) << answer;
  EXPECT_NE(answer.find("a=rtpmap:" + type + " H264/90000"), std::string::npos);
  for (const char* feedback : {" nack\r\n", " nack pli\r\n", " ccm fir\r\n"})
    EXPECT_NE(answer.find("a=rtcp-fb:" + type + feedback), std::string::npos) << feedback;
  EXPECT_NE(answer.find("a=ssrc:" + std::to_string(video().ssrc()) + " "), std::string::npos);
  EXPECT_NE(answer.find("a=sendonly"), std::string::npos);
  EXPECT_TRUE(has_loopback_host_candidate(answer)) << answer;
  EXPECT_NE(answer.find("m=application"), std::string::npos);
}

// The lines of the first section of this kind, from its m-line up to the next.
std::vector<std::string> section_lines(const std::string& sdp, const std::string& kind) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : lines_of(sdp)) {
    if (line.rfind("m=", 0) == 0) {
      if (inside) break;
      inside = line.rfind("m=" + kind + " ", 0) == 0;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// "a=extmap:4 URI" (an optional direction after the id) -> URI -> "4", for the section's lines.
std::map<std::string, std::string> extension_ids(const std::vector<std::string>& section) {
  std::map<std::string, std::string> out;
  for (const auto& line : section) {
    if (line.rfind("a=extmap:", 0) != 0) continue;
    std::istringstream words(line.substr(9));
    std::string id, uri;
    words >> id >> uri;
    out[uri] = id.substr(0, id.find('/'));
  }
  return out;
}

// The offer's retransmission entry for this payload type ("a=fmtp:109 apt=108" -> "109").
std::string offered_rtx_type(const std::vector<std::string>& offer_video, const std::string& type) {
  for (const auto& line : offer_video)
    if (line.rfind("a=fmtp:", 0) == 0 && line.size() > 7 && line.substr(line.find(' ') + 1) == "apt=" + type)
      return line.substr(7, line.find(' ') - 7);
  return {};
}

// webrtcbin repairs losses only by retransmission on an RTX stream (RFC 4588): the RTP session turns the
// viewer's negative acknowledgements into requests that only its RTX sender answers, and resending on the
// original stream is refused by its SRTP encoder. So the video section agrees H.264 and its one RTX entry,
// the feedback types of H.264 and transport-wide congestion control, and the four header extensions under
// the offer's ids; nothing else of the offer's codecs, feedback or extensions.
TEST_F(BrowserSession, AnswersVideoSectionAgreesExactlyTheCodecFeedbackAndExtensionsOfTheMediaSetUp) {
  std::string answer = connect();
  ASSERT_FALSE(answer.empty());
  auto offer_video = section_lines(offer_sdp_, "video");
  const std::string type = offered_h264_type(offer_sdp_);
  const std::string rtx = offered_rtx_type(offer_video, type);
  ASSERT_FALSE(type.empty() || rtx.empty()) << offer_sdp_;
  auto offered = extension_ids(offer_video);
  std::set<std::string> expected = {
      "a=rtpmap:" + type + " H264/90000",
      "a=rtcp-fb:" + type + " nack",
      "a=rtcp-fb:" + type + " nack pli",
      "a=rtcp-fb:" + type + " ccm fir",
      "a=rtcp-fb:" + type + " transport-cc",
      "a=rtpmap:" + rtx + " rtx/90000",
      "a=fmtp:" + rtx + " apt=" + type,
  };
  for (const char* uri : {kTransportWideCcUri, kMidUri, kStreamIdUri, kRepairedStreamIdUri}) {
    ASSERT_TRUE(offered.contains(uri)) << "the browser offers " << uri;
    expected.insert("a=extmap:" + offered[uri] + " " + uri);
  }
  // The answer's SSRC group pairs the track's SSRC with its RTX stream's.
  std::set<std::string> fmtp_of_h264;
  std::set<std::string> seen;
  auto answer_video = section_lines(answer, "video");
  ASSERT_FALSE(answer_video.empty()) << answer;
  const std::string& m_line = answer_video.front();
  EXPECT_EQ(m_line.substr(m_line.find("SAVPF ") + 6), type + " " + rtx) << m_line;
  for (const auto& line : answer_video) {
    if (line.rfind("a=fmtp:" + type + " ", 0) == 0) {
      std::istringstream parameters(line.substr(line.find(' ') + 1));
      for (std::string parameter; std::getline(parameters, parameter, ';');) fmtp_of_h264.insert(parameter);
      continue;
    }
    if (line.rfind("a=ssrc-group:FID " + std::to_string(video().ssrc()) + " ", 0) == 0) continue;
    for (const char* kind : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:", "a=extmap:", "a=ssrc-group:"})
      if (line.rfind(kind, 0) == 0) {
        EXPECT_TRUE(expected.contains(line)) << "not agreed by the media set-up: " << line;
        seen.insert(line);
      }
  }
  for (const auto& line : expected) EXPECT_TRUE(seen.contains(line)) << "missing: " << line << "\n" << answer;
  EXPECT_EQ(fmtp_of_h264, (std::set<std::string>{"level-asymmetry-allowed=1", "packetization-mode=1",
                                                  "profile-level-id=42e01f"}));
  EXPECT_EQ(std::count_if(answer_video.begin(), answer_video.end(),
                          [](const std::string& line) { return line.rfind("a=ssrc-group:", 0) == 0; }),
            1)
      << answer;
}

// An offerer without transport-wide sequence numbers gets no feedback about them either.
TEST_F(BrowserSession, AnOfferWithoutTransportWideSequenceNumbersIsAnsweredWithoutTheirFeedback) {
  auto without_numbers = [](const std::string& sdp) {
    std::string out;
    for (const auto& line : lines_of(sdp))
      if (line.find(kTransportWideCcUri) == std::string::npos) out += line + "\r\n";
    return out;
  };
  std::string answer = connect(json::object(), without_numbers);
  ASSERT_FALSE(answer.empty());
  auto answer_video = section_lines(answer, "video");
  ASSERT_FALSE(answer_video.empty()) << answer;
  for (const auto& line : answer_video) {
    EXPECT_EQ(line.find("transport-cc"), std::string::npos) << line;
    EXPECT_EQ(line.find(kTransportWideCcUri), std::string::npos) << line;
  }
  EXPECT_TRUE(extension_ids(answer_video).contains(kMidUri)) << answer;
  // The browser took the answer as it is.
  EXPECT_TRUE(browser_->event("open")) << browser_->transcript();
}

TEST_F(BrowserSession, MessagesCrossTheChannelBothWays) {
  ASSERT_FALSE(connect().empty());
  ASSERT_TRUE(browser_->event("open"));

  struct Inbound {
    json command;
    std::vector<std::uint8_t> expected;
  };
  const Inbound inbound[] = {
      {{{"cmd", "send"}, {"text", R"({"t":"keyframe"})"}}, text_bytes(R"({"t":"keyframe"})")},
      {{{"cmd", "send"}, {"base64", sync_proto::base64_encode(text_bytes("\x01\x02 binary"))}}, text_bytes("\x01\x02 binary")},
  };
  for (const auto& item : inbound) browser_->command(item.command);
  for (const auto& item : inbound) EXPECT_EQ(next_message(), std::string(item.expected.begin(), item.expected.end()));

  // An empty message is refused (the stack would stop the channel for good); the channel goes on.
  auto empty = rt_.block_on(peer().send({}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(remote_error_text(empty.error()), std::string("channel: ") + kEmptyMessageText);
  for (const std::string text : {R"({"t":"hello","version":1})", R"({"t":"mode","control":true})"}) {
    auto bytes = text_bytes(text);
    auto sent = rt_.block_on(peer().send(bytes));
    ASSERT_TRUE(sent.ok()) << remote_error_text(sent.error());
    auto message = browser_->event("message");
    ASSERT_TRUE(message);
    EXPECT_TRUE((*message)["binary"].get<bool>()) << "the host sends every message as binary";
    auto decoded = sync_proto::base64_decode((*message)["base64"].get<std::string>());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(rt_.block_on(peer().buffered_amount()), 0u);
}

TEST_F(BrowserSession, EncodedPicturesAreDecodedByTheBrowserUnderTheAgreedPayloadType) {
  ASSERT_FALSE(connect().empty());
  auto pictures = encoded_pictures(60);
  ASSERT_GT(pictures.size(), 30u);
  for (const auto& picture : pictures) {
    auto written = rt_.block_on(write_video_frame(video(), picture, 33ms));
    ASSERT_TRUE(written.ok()) << remote_error_text(written.error());
    std::this_thread::sleep_for(33ms);  // the pace of a live screen
  }
  json stats;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    browser_->command({{"cmd", "stats"}});
    stats = browser_->event("stats").value_or(json::object());
    if (stats.value("framesDecoded", 0) >= 30) break;
    std::this_thread::sleep_for(200ms);
  }
  std::printf("[ figures ] frames written %zu, decoded by the browser %d\n", pictures.size(),
              stats.value("framesDecoded", 0));
  EXPECT_GE(stats.value("framesDecoded", 0), 30) << stats.dump();
  EXPECT_EQ(stats.value("mimeType", ""), "video/H264");
  EXPECT_EQ(std::to_string(stats.value("payloadType", -1)), offered_h264_type(offer_sdp_));
  EXPECT_EQ(stats.value("ssrc", 0u), video().ssrc());
}

// Every video packet the browser receives carries the transport-wide sequence number under the agreed id,
// numbered one after another, and the media id of its section.
TEST_F(BrowserSession, EveryVideoPacketArrivesWithTheTransportWideSequenceNumberAndTheMediaId) {
  std::string answer = connect();
  ASSERT_FALSE(answer.empty());
  auto video_section = section_lines(answer, "video");
  auto agreed = extension_ids(video_section);
  ASSERT_TRUE(agreed.contains(kTransportWideCcUri) && agreed.contains(kMidUri)) << answer;
  const auto sequence_id = static_cast<std::uint8_t>(std::stoi(agreed[kTransportWideCcUri]));
  const auto mid_id = static_cast<std::uint8_t>(std::stoi(agreed[kMidUri]));
  std::string mid;
  for (const auto& line : video_section)
    if (line.rfind("a=mid:", 0) == 0) mid = line.substr(6);

  LoopbackCapture capture(video().ssrc());
  ASSERT_TRUE(capture.ok()) << "reading loopback needs the raw-packet right: run inside scripts/isolated";
  auto pictures = encoded_pictures(30);
  for (const auto& picture : pictures) {
    auto written = rt_.block_on(write_video_frame(video(), picture, 33ms));
    ASSERT_TRUE(written.ok()) << remote_error_text(written.error());
    std::this_thread::sleep_for(33ms);  // the pace of a live screen
  }
  // At least one packet per picture.
  auto packets = capture.wait_for(pictures.size(), 10s);
  ASSERT_GE(packets.size(), pictures.size());
  std::optional<std::uint16_t> last;
  for (const auto& packet : packets) {
    SCOPED_TRACE("packet " + std::to_string(packet.sequence));
    ASSERT_TRUE(packet.extensions.contains(sequence_id)) << "no transport-wide sequence number";
    const auto& number = packet.extensions.at(sequence_id);
    ASSERT_EQ(number.size(), 2u);
    const auto value = static_cast<std::uint16_t>(number[0] << 8 | number[1]);
    if (last) {
      EXPECT_EQ(value, static_cast<std::uint16_t>(*last + 1));
    }
    last = value;
    ASSERT_TRUE(packet.extensions.contains(mid_id)) << "no media id";
    EXPECT_EQ(std::string(packet.extensions.at(mid_id).begin(), packet.extensions.at(mid_id).end()), mid);
  }
}

TEST_F(BrowserSession, AnOfferWithoutH264ConnectsAndEveryPictureFailsWithTheText) {
  std::string answer = connect({{"h264", false}});
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.find("H264"), std::string::npos);
  ASSERT_TRUE(browser_->event("open"));
  auto pictures = encoded_pictures(2);
  for (const auto& picture : pictures) {
    auto written = rt_.block_on(write_video_frame(video(), picture, 33ms));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(remote_error_text(written.error()), "channel: the viewer accepted no H.264");
  }
  // A viewer that takes no video sends no receiver reports: their absence past the host's silence limit
  // (six seconds) is no sign that it is gone, and the channel works all the same.
  EXPECT_EQ(next_message(8s), "(timed out)");
  browser_->command({{"cmd", "send"}, {"text", "still here"}});
  EXPECT_EQ(next_message(), "still here");
}

// Credentials of its own for every section but the first, as JSEP has them in an initial offer; the
// first section keeps the browser's, which are the ones it answers connectivity checks with.
std::string with_credentials_per_section(const std::string& sdp) {
  std::string out;
  int section = -1;
  for (const auto& line : lines_of(sdp)) {
    if (line.rfind("m=", 0) == 0) ++section;
    const std::string own = std::to_string(section);
    if (section > 0 && line.rfind("a=ice-ufrag:", 0) == 0) {
      out += "a=ice-ufrag:own" + own + "\r\n";
    } else if (section > 0 && line.rfind("a=ice-pwd:", 0) == 0) {
      out += "a=ice-pwd:password-of-section-" + own + "\r\n";
    } else {
      out += line + "\r\n";
    }
  }
  return out;
}

std::set<std::string> values_of(const std::string& sdp, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& line : lines_of(sdp))
    if (line.rfind(prefix, 0) == 0) out.insert(line.substr(prefix.size()));
  return out;
}

TEST_F(BrowserSession, AnOfferWithCredentialsPerSectionGetsAnAnswerAndASession) {
  std::string answer = connect({{"audio", true}}, with_credentials_per_section);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(values_of(offer_sdp_, "a=ice-ufrag:").size(), 3u) << "the host saw three sets of credentials";
  EXPECT_EQ(values_of(answer, "a=ice-ufrag:").size(), 1u) << "and answered with one transport";
  EXPECT_NE(answer.find("a=group:BUNDLE 0 1 2"), std::string::npos) << answer;
  ASSERT_TRUE(browser_->event("open"));
  browser_->command({{"cmd", "send"}, {"text", "over the first section's transport"}});
  EXPECT_EQ(next_message(), "over the first section's transport");
  ASSERT_TRUE(rt_.block_on(peer().send(text_bytes("and back"))).ok());
  auto message = browser_->event("message");
  ASSERT_TRUE(message);
  auto decoded = sync_proto::base64_decode((*message)["base64"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, text_bytes("and back"));
}

// Which of two channels the stack announces first is a race between its per-stream threads; the host
// serves the one it got and never reads the other.
TEST_F(BrowserSession, AViewerSendingAudioAndOpeningTwoChannelsIsServedOnOneChannelOnly) {
  std::string answer = connect({{"channels", 2}, {"audio", true}});
  ASSERT_FALSE(answer.empty());
  auto audio_at = answer.find("m=audio ");
  ASSERT_NE(audio_at, std::string::npos);
  std::string audio = answer.substr(audio_at, answer.find("m=", audio_at + 2) - audio_at);
  EXPECT_EQ(audio.find("a=send"), std::string::npos) << "the host sends no audio: " << audio;

  ASSERT_TRUE(rt_.block_on(peer().send(text_bytes("which one"))).ok());
  auto message = browser_->event("message");
  ASSERT_TRUE(message);
  int served = (*message)["channel"];
  browser_->command({{"cmd", "send"}, {"text", "on the other"}, {"channel", 1 - served}});
  // The viewer's audio keeps arriving meanwhile and is thrown away.
  std::this_thread::sleep_for(500ms);
  browser_->command({{"cmd", "send"}, {"text", "on the served"}, {"channel", served}});
  EXPECT_EQ(next_message(), "on the served");
}

TEST_F(BrowserSession, TheViewerClosingItsChannelEndsTheInboundQueue) {
  ASSERT_FALSE(connect().empty());
  ASSERT_TRUE(browser_->event("open"));
  // Read before the close: the stack may report a close ahead of messages still queued in its streams.
  browser_->command({{"cmd", "send"}, {"text", "last words"}});
  EXPECT_EQ(next_message(), "last words");
  browser_->command({{"cmd", "close-channel"}});
  EXPECT_EQ(next_message(), "(ended)");
  EXPECT_EQ(next_message(), "(ended)") << "none again on every later call";
}

// A viewer that sends while the host reads nothing: the host keeps what came up to the limit, then its
// messages end with the overrun as the channel's fault; the connection itself stays up.
TEST_F(BrowserSession, AViewerSendingPastTheQueueLimitIsCutOffAfterWhatCameBefore) {
  ASSERT_FALSE(connect().empty());
  ASSERT_TRUE(browser_->event("open"));
  // Under the 64 KiB largest message that webrtcbin takes.
  constexpr std::size_t kSize = 60'000;
  constexpr std::size_t kCost = kSize + kQueuedMessageCost;
  constexpr int kCount = static_cast<int>(kChannelQueueLimit / kCost) + 200;
  browser_->command({{"cmd", "flood"}, {"count", kCount}, {"size", kSize}});
  auto flooded = browser_->event("flooded", 180s);
  ASSERT_TRUE(flooded) << browser_->transcript();
  EXPECT_EQ((*flooded)["sent"], kCount) << "the viewer's channel stays open";
  std::size_t received = 0;
  std::string message;
  while ((message = next_message()) != "(ended)" && message != "(timed out)") {
    ASSERT_EQ(message.size(), kSize);
    ++received;
  }
  EXPECT_EQ(message, "(ended)");
  // What the channel held, and the few that had moved on to the inbound queue before it filled.
  EXPECT_GE(received, kChannelQueueLimit / kCost);
  EXPECT_LE(received, kChannelQueueLimit / kCost + kInboundRoom + 1);
  EXPECT_EQ(peer().fault(), std::optional<std::string>(kChannelOverrunText));
}

// The viewer learns the end from its channel closing, and the host sends nothing after it.
TEST_F(BrowserSession, ClosingThePeerEndsTheViewersSideAndLaterSendsFail) {
  ASSERT_FALSE(connect().empty());
  ASSERT_TRUE(browser_->event("open"));
  rt_.block_on(peer().close());
  // The viewer sees its channel closed, not its connection failing when its ICE checks give up (half a
  // minute later): the answer to its own stream reset reached it before the connection stopped.
  EXPECT_TRUE(browser_->event("close", 10s)) << browser_->transcript();
  auto sent = rt_.block_on(peer().send(text_bytes("after the end")));
  EXPECT_FALSE(sent.ok());
  EXPECT_EQ(next_message(), "(ended)");
  rt_.block_on(peer().close());  // a second close changes nothing
}

// A viewer that goes away without closing its channel: its peer connection closed (its SCTP abort reaches
// the host), or its browser killed while it gets video (its receiver reports stop coming) or as soon as
// its channel opens, before its first report.
TEST_F(BrowserSession, AViewerGoneWithoutClosingItsChannelEndsTheInboundQueueWithinTenSeconds) {
  auto pictures = encoded_pictures(60);
  ASSERT_FALSE(pictures.empty());
  struct Case {
    const char* command;
    bool video_first;
  };
  for (const Case& gone_case : {Case{"close", true}, Case{"kill", true}, Case{"kill", false}}) {
    const std::string name = std::string(gone_case.command) + (gone_case.video_first ? " while it gets video" : " at once");
    SCOPED_TRACE(name);
    ASSERT_FALSE(connect().empty());
    ASSERT_TRUE(browser_->event("open"));
    std::jthread video;
    if (gone_case.video_first) {
      video = std::jthread([&](std::stop_token stop) {
        for (std::size_t i = 0; !stop.stop_requested(); ++i) {
          (void)rt_.block_on(write_video_frame(this->video(), pictures[i % pictures.size()], 33ms));
          std::this_thread::sleep_for(33ms);  // the pace of a live screen
        }
      });
      // Enough decoded video that the viewer's receiver reports are coming.
      json stats = json::object();
      for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && stats.value("framesDecoded", 0) < 45;) {
        browser_->command({{"cmd", "stats"}});
        stats = browser_->event("stats").value_or(json::object());
      }
      EXPECT_GE(stats.value("framesDecoded", 0), 45) << stats.dump();
    }
    browser_->command({{"cmd", gone_case.command}});
    auto gone = Clock::now();
    EXPECT_EQ(next_message(), "(ended)");
    std::printf("[ figures ] viewer %s -> inbound queue ended: %.0f ms\n", name.c_str(), ms_since(gone));
    EXPECT_LT(Clock::now() - gone, 10s);
  }
}

}  // namespace
}  // namespace dovra::remote::test
