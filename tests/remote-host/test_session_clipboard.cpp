// Clipboard sync in a session over a fake clipboard: the viewer's text and picture pieces reach the
// clipboard only in a control session, within their limits, without holding up the session's other
// messages, and a flood of them ends with the last; the watcher sends what is copied here (text,
// or a picture in pieces with the text on the last, paced by the channel's backlog), and never sends back
// what the session itself wrote, even when the write is counted late.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote-host/clipboard.hpp"
#include "remote-host/fake_clipboard.hpp"
#include "remote-host/session_fixture.hpp"
#include "remote-proto/clip_image.hpp"
#include "support/wait.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::test {
namespace {

using remote_host::kPlainUtf8Format;
using remote_host::kPngFormat;
using remote_host::kUtf8StringFormat;

nlohmann::json read_json(const std::string& line) { return nlohmann::json::parse(line, nullptr, false); }

bool is_clipboard_message(const std::string& line) {
  const auto message = read_json(line);
  return message.is_object() && (message["t"] == "clipboard" || message["t"] == "clipimage");
}

std::string clipboard_message(const std::string& text) {
  return nlohmann::json{{"t", "clipboard"}, {"text", text}}.dump();
}

class SessionClipboard : public SessionTest {
 protected:
  void start_with_clipboard(bool control) {
    host->context->clipboard = clipboard;
    start_greeted(control);
  }
  // The text of the viewer's clipboard as the fake holds it, when it holds text.
  std::optional<std::string> text_on_clipboard() const {
    for (const auto& e : clipboard->entries())
      if (e.format == kUtf8StringFormat) return std::string(e.bytes.begin(), e.bytes.end());
    return std::nullopt;
  }
  bool text_on_clipboard_becomes(const std::string& text) const {
    return wait_until([&] { return text_on_clipboard() == text; });
  }
  // The clipboard messages the viewer got, in order.
  std::vector<nlohmann::json> clipboard_messages() const {
    std::vector<nlohmann::json> messages;
    for (const auto& line : channel->sent.lines())
      if (is_clipboard_message(line)) messages.push_back(read_json(line));
    return messages;
  }
  bool clipboard_messages_reach(std::size_t count) const {
    return wait_until([&] { return clipboard_messages().size() >= count; });
  }
  // Waits until the watcher has looked at the clipboard after this moment: whatever the clipboard held
  // before is then seen (and sent or not) before anything changed later.
  void watcher_looks_again() {
    const std::size_t looked = clipboard->looked();
    ASSERT_TRUE(wait_until([&] { return clipboard->looked() > looked; }));
  }
  // Another program copies `text`, and the viewer is sent it: the watcher's turn after the copy is done.
  void copied_here_and_sent(const std::string& text) {
    clipboard->copy({entry(kUtf8StringFormat, text)});
    ASSERT_TRUE(channel->sent.wait_for_line(clipboard_message(text))) << text;
  }

  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
};

TEST_F(SessionClipboard, TheViewersTextIsWrittenUpToItsLimit) {
  start_with_clipboard(true);
  const std::string longest(remote_host::kMaxClipboardText, 'a');
  handled(clipboard_message(longest));
  EXPECT_TRUE(text_on_clipboard_becomes(longest));
  handled(clipboard_message(longest + "b"));
  handled(clipboard_message("after it"));
  EXPECT_TRUE(text_on_clipboard_becomes("after it"));
  EXPECT_EQ(clipboard->written.lines().size(), 2u);
}

TEST_F(SessionClipboard, TheViewersPiecesBecomeOnePictureWithTheTextOfTheLastPiece) {
  start_with_clipboard(true);
  Bytes picture(remote_proto::kClipPieceBytes * 2 + 5);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
  const auto pieces = remote_proto::split_clip_image(picture);
  ASSERT_EQ(pieces.size(), 3u);
  for (const auto& piece : pieces) {
    const std::string text = piece.last ? "the caption" : "ignored";
    handled(nlohmann::json{{"t", "clipimage"}, {"data", piece.data}, {"last", piece.last}, {"text", text}}.dump());
  }
  ASSERT_TRUE(text_on_clipboard_becomes("the caption"));
  const auto written = clipboard->entries();
  EXPECT_EQ(written.front().format, kPngFormat);
  EXPECT_EQ(written.front().bytes, picture);

  // A text beyond the limit on the last piece: the picture goes on the clipboard without it.
  const auto single = remote_proto::split_clip_image(Bytes{1, 2, 3});
  handled(nlohmann::json{{"t", "clipimage"}, {"data", single.front().data}, {"last", true},
                         {"text", std::string(remote_host::kMaxClipboardText + 1, 'x')}}.dump());
  ASSERT_TRUE(wait_until([&] { return clipboard->entries().front().bytes == Bytes{1, 2, 3}; }));
  EXPECT_EQ(text_on_clipboard(), std::nullopt);
}

// While the clipboard takes its time over one write (a slow owner change, a picture being converted),
// the session serves the viewer's other messages, and the texts sent meanwhile do not queue up: only the
// newest is written after it, and it is the one the clipboard ends with.
TEST_F(SessionClipboard, WritesHoldUpNothingAndAFloodEndsWithTheLastText) {
  clipboard->hold_writes = true;
  start_with_clipboard(true);
  handled(clipboard_message("first"));
  ASSERT_TRUE(clipboard->started.wait_for_count(1));
  const std::string long_text(remote_host::kMaxClipboardText, 'f');
  for (int i = 0; i < 100; ++i) channel->push(clipboard_message(long_text + std::to_string(i)));
  handled(clipboard_message("last"));
  const auto piece = remote_proto::split_clip_image(Bytes{9, 9}).front();
  handled(nlohmann::json{{"t", "clipimage"}, {"data", piece.data}, {"last", true}, {"text", "newest"}}.dump());
  EXPECT_EQ(clipboard->written.lines().size(), 0u);

  clipboard->let_one_write_through();
  ASSERT_TRUE(clipboard->started.wait_for_count(2));
  clipboard->let_one_write_through();
  EXPECT_TRUE(text_on_clipboard_becomes("newest"));
  EXPECT_EQ(clipboard->entries().front().bytes, (Bytes{9, 9}));
  EXPECT_EQ(clipboard->written.lines().size(), 2u);
}

TEST_F(SessionClipboard, ViewOnlyTakesNothingAndWatchesNothing) {
  start_with_clipboard(false);
  const auto piece = remote_proto::split_clip_image(Bytes{1, 2, 3}).front();
  handled(clipboard_message("from the viewer"));
  handled(nlohmann::json{{"t", "clipimage"}, {"data", piece.data}, {"last", true}, {"text", ""}}.dump());
  EXPECT_TRUE(clipboard->written.lines().empty());
  clipboard->copy({entry(kUtf8StringFormat, "copied here")});
  // Twice the watcher's interval without a look at the clipboard beyond the session's start.
  EXPECT_FALSE(channel->sent.wait_for(is_clipboard_message, 2 * remote_host::kClipboardLookInterval));
  EXPECT_EQ(clipboard->looked(), 1u);
}

TEST_F(SessionClipboard, TextCopiedHereIsSentWithinItsLimit) {
  start_with_clipboard(true);
  const std::string longest(remote_host::kMaxClipboardText, 'z');
  copied_here_and_sent(longest);
  // Too long, then empty: neither is sent, so the next message is the text copied after them.
  clipboard->copy({entry(kUtf8StringFormat, longest + "z")});
  watcher_looks_again();
  clipboard->copy({entry(kUtf8StringFormat, "")});
  watcher_looks_again();
  copied_here_and_sent("after them");
  EXPECT_EQ(clipboard_messages().size(), 2u);
}

TEST_F(SessionClipboard, APictureCopiedHereGoesInPiecesWithTheTextOnTheLast) {
  start_with_clipboard(true);
  Bytes picture(remote_proto::kClipPieceBytes * 2 + 1, 0x42);
  clipboard->copy({{kPngFormat, picture}, entry(kPlainUtf8Format, "caption")});
  ASSERT_TRUE(clipboard_messages_reach(3));
  const auto messages = clipboard_messages();
  ASSERT_EQ(messages.size(), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const bool last = i + 1 == messages.size();
    EXPECT_EQ(messages[i]["t"], "clipimage");
    EXPECT_EQ(messages[i]["last"], last);
    EXPECT_EQ(messages[i]["text"], last ? "caption" : "");
    const auto piece = sync_proto::base64_decode(messages[i]["data"].get<std::string>());
    ASSERT_TRUE(piece.has_value());
    EXPECT_EQ(piece->size(), last ? 1u : remote_proto::kClipPieceBytes);
    joined.insert(joined.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(joined, picture);
}

TEST_F(SessionClipboard, APictureBeyondTheLimitLeavesItsTextAlone) {
  start_with_clipboard(true);
  clipboard->copy({{kPngFormat, Bytes(remote_proto::kClipImageLimit + 1, 0)}, entry(kUtf8StringFormat, "text")});
  ASSERT_TRUE(channel->sent.wait_for_line(clipboard_message("text")));
  EXPECT_EQ(clipboard_messages().size(), 1u);
}

TEST_F(SessionClipboard, PiecesWaitWhileTheChannelHoldsMoreThanItsBacklog) {
  start_with_clipboard(true);
  channel->buffered = remote_host::kChannelBacklogBytes + 1;
  clipboard->copy({{kPngFormat, Bytes(10, 1)}});
  // The watcher keeps asking, every 15 ms, and sends nothing meanwhile.
  ASSERT_TRUE(wait_until([&] { return channel->asked.lines().size() >= 5; }));
  EXPECT_TRUE(clipboard_messages().empty());
  channel->buffered = remote_host::kChannelBacklogBytes;
  EXPECT_TRUE(clipboard_messages_reach(1));
}

struct Counting {
  std::string name;
  bool late;
};

class NotSentBack : public SessionClipboard, public ::testing::WithParamInterface<Counting> {};

// What the viewer put on the clipboard never comes back to it, whether the clipboard counts the session's
// write at once or later; a copy made here afterwards still goes out.
TEST_P(NotSentBack, TheViewersTextWhenItsWriteIsCounted) {
  clipboard->late_count = GetParam().late;
  start_with_clipboard(true);
  handled(clipboard_message("from the viewer"));
  ASSERT_TRUE(text_on_clipboard_becomes("from the viewer"));
  if (GetParam().late) {
    watcher_looks_again();
    clipboard->count_own_writes();
  }
  watcher_looks_again();
  copied_here_and_sent("copied here");
  EXPECT_EQ(clipboard_messages().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Counting, NotSentBack,
                         ::testing::Values(Counting{"AtOnce", false}, Counting{"Late", true}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace dovra::test
