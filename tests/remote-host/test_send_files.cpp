// Sending files over a fake channel: what the viewer receives piece by piece, the ids, what the person is
// shown, the pause on the channel's backlog, stops by the viewer and by the session's end, and every way a
// file cannot be sent or ends early.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "remote-host/fakes.hpp"
#include "remote-host/send_files.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using remote_host::OpenedSource;
using remote_host::SourceFile;

// The first id the host gives its own outgoing files. The tests expect ids to count up from here
// across every send that shares one sink, including files that fail.
constexpr std::uint32_t kFirstId = 2147483648U;

// A file of `size` bytes that reads as zeros; it fails with `error` once `good` bytes were read.
class ZeroSource final : public SourceFile {
 public:
  ZeroSource(std::uint64_t size, std::uint64_t good, std::string error)
      : left_(size), good_(good), error_(std::move(error)) {}
  // Each read fills the least of the buffer size, the bytes left and the bytes still good. With
  // size 100000 and good 32768, a 32768-byte buffer is filled once and the next read fails with
  // `error`. When `left_` reaches zero first, the read returns 0.
  Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    if (good_ == 0) return fail(error_);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), left_, good_}));
    std::fill_n(buffer.begin(), n, std::uint8_t{0});
    left_ -= n;
    good_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
  std::uint64_t good_;
  std::string error_;
};

// The opener ignores the path and reports `size` as given, so sizes beyond 4 GiB need no file on
// disk. The default `good` never runs out.
remote_host::SourceOpener zeros(std::uint64_t size, std::uint64_t good = UINT64_MAX, std::string error = {}) {
  return [=](const fs::path&) -> Result<OpenedSource, std::string> {
    return OpenedSource{std::make_unique<ZeroSource>(size, good, error), size};
  };
}

// Fixture for send_files: one sink, channel, stop flag and event sink are shared by every send in
// a test, so ids keep counting across sends.
class SendFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dovra-send-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }
  // By default files are opened from disk; a test passes `zeros` to fake a size or a read failure.
  remote_host::SendFilesArgs args(std::vector<fs::path> paths, remote_host::SourceOpener open = remote_host::open_source_file) {
    return {std::move(paths), sink, channel, stop, std::move(open)};
  }
  // Runs send_files to its end on this thread, so every message and report exists when it returns.
  void send(remote_host::SendFilesArgs given) { rt.block_on(remote_host::send_files(std::move(given))); }

  std::vector<json> messages() const {
    std::vector<json> out;
    for (const auto& line : channel->sent.lines()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> reports() const {
    std::vector<json> out;
    for (const auto& line : app->events.lines())
      if (line.starts_with("remote-file ")) out.push_back(json::parse(line.substr(12)));
    return out;
  }
  static json report(std::uint32_t id, const std::string& name, std::uint64_t sent, std::uint64_t size, bool done,
                     const std::string& error = "") {
    return {{"dir", "out"}, {"done", done}, {"error", error}, {"id", id}, {"name", name}, {"sent", sent}, {"size", size}};
  }
  // Waits until the sender has asked for the backlog `count` times.
  bool asked(std::size_t count) const { return channel->asked.wait_for_count(count); }

  runtime::Runtime rt;
  fs::path dir;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<remote_host::SessionSink> sink = remote_host::new_session_sink(app);
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  remote_host::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
};

// Deterministic bytes whose i/251 term keeps the pattern from repeating every 256 bytes: byte 0 is
// 0, and byte 251 is (1757 + 1) & 0xFF = 222.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return text;
}

TEST_F(SendFiles, EachFileArrivesWholeInPiecesUnderConsecutiveIds) {
  // The sizes cover an empty file, one byte, exactly 32768 and one byte over it, and several
  // pieces.
  const std::size_t sizes[] = {0, 1, 32768, 32769, 100000};
  std::vector<fs::path> paths;
  for (std::size_t size : sizes) paths.push_back(write("f" + std::to_string(size) + ".bin", pattern(size)));
  send(args(paths));

  const auto sent = messages();
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::uint32_t id = kFirstId + static_cast<std::uint32_t>(i);
    const std::string name = "f" + std::to_string(sizes[i]) + ".bin";
    ASSERT_LT(at, sent.size());
    EXPECT_EQ(sent[at++], (json{{"t", "file"}, {"id", id}, {"name", name}, {"size", sizes[i]}}));
    std::string received;
    // Pieces are gathered until the first message that is not a piece, which must be this file's
    // "filedone".
    while (at < sent.size() && sent[at]["t"] == "chunk") {
      EXPECT_EQ(sent[at]["id"], id);
      auto piece = sync_proto::base64_decode(sent[at++]["data"].get<std::string>());
      ASSERT_TRUE(piece);
      EXPECT_LE(piece->size(), remote_host::kFilePieceBytes);
      received.append(piece->begin(), piece->end());
    }
    EXPECT_EQ(received, pattern(sizes[i]));
    ASSERT_LT(at, sent.size());
    EXPECT_EQ(sent[at++], (json{{"t", "filedone"}, {"id", id}}));
  }
  // Nothing follows the last file's end.
  EXPECT_EQ(at, sent.size());

  // Each file: progress 0 first, one final report last.
  const auto shown = reports();
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::uint32_t id = kFirstId + static_cast<std::uint32_t>(i);
    std::vector<json> mine;
    for (const auto& r : shown)
      if (r["id"] == id) mine.push_back(r);
    const std::string name = "f" + std::to_string(sizes[i]) + ".bin";
    // Each file shows progress 0 first and a final report last, with any progress reports in
    // between.
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine.front(), report(id, name, 0, sizes[i], false));
    EXPECT_EQ(mine.back(), report(id, name, sizes[i], sizes[i], true));
  }
}

TEST_F(SendFiles, AFileThatCannotBeSentIsShownFailedAndNeverAnnounced) {
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    remote_host::SourceOpener open;
    std::string name;
    std::uint64_t size;
    std::string error;
  };
  // None of these is announced. Each still takes an id and ends with one final report of size 0,
  // even the oversized one, with the error text as the reason.
  const Case cases[] = {
      {dir / "missing.txt", remote_host::open_source_file, "missing.txt", 0, "No such file or directory (os error 2)"},
      {dir / "folder", remote_host::open_source_file, "folder", 0, "Is a directory (os error 21)"},
      {dir / "huge.iso", zeros(4294967297ULL), "huge.iso", 0, "the file is larger than 4 GB"},
  };
  std::uint32_t id = kFirstId;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    send(args({c.path}, c.open));
    EXPECT_EQ(reports().back(), report(id++, c.name, 0, c.size, true, c.error));
  }
  EXPECT_TRUE(channel->sent.lines().empty());
  EXPECT_EQ(reports().size(), std::size(cases));
}

TEST_F(SendFiles, NamesAreTheLastComponentCleanedOrFile) {
  // Only the last component counts. A colon is dropped, a name that is not valid UTF-8 becomes
  // "file", leading dots go, and "/" has no name, so it also becomes "file".
  const std::pair<fs::path, std::string> cases[] = {
      {"/some/where/a:b.txt", "ab.txt"},
      {"/some/where/\xff\xfe.txt", "file"},
      {"/some/where/..hidden", "hidden"},
      {"/", "file"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(remote_host::sent_file_name(path), name) << path;
}

TEST_F(SendFiles, AFileOfExactly4GiBIsAnnounced) {
  // 4294967296 is exactly 2^32 and is accepted. The cancel is registered before sending, so the
  // file is announced and then cancelled with "stopped" before any piece.
  sink->cancel_outgoing_file(kFirstId);  // stopped before its first piece: nothing that size is made
  send(args({dir / "big.img"}, zeros(4294967296ULL)));
  EXPECT_EQ(messages(), (std::vector<json>{{{"t", "file"}, {"id", kFirstId}, {"name", "big.img"}, {"size", 4294967296ULL}},
                                           {{"t", "filecancel"}, {"id", kFirstId}, {"reason", "stopped"}}}));
  EXPECT_EQ(reports().back(), report(kFirstId, "big.img", 0, 4294967296ULL, true, "stopped"));
}

TEST_F(SendFiles, SendingWaitsWhileMoreThanTheBacklogIsBuffered) {
  // One byte over the backlog holds every piece back; three backlog checks with only the
  // announcement sent show the sender waiting.
  channel->buffered = remote_host::kChannelBacklogBytes + 1;
  auto task = rt.spawn(remote_host::send_files(args({write("a.bin", pattern(70000))})));
  ASSERT_TRUE(asked(3));
  ASSERT_EQ(messages().size(), 1u);  // the announcement only
  // At exactly the backlog limit the sender goes on and finishes the file.
  channel->buffered = remote_host::kChannelBacklogBytes;  // at the limit it goes on
  ASSERT_TRUE(task.wait_finished(10s));
  EXPECT_EQ(messages().back(), (json{{"t", "filedone"}, {"id", kFirstId}}));
}

// Where the viewer's acknowledgements are seen, pieces also wait while it has more than its bound
// unacknowledged; an acknowledgement down to the bound lets them go, and so does a count that became
// unknown (acknowledgements fell silent), which leaves the backlog alone to pace them.
TEST_F(SendFiles, SendingWaitsWhileTheViewerHasTooMuchUnacknowledged) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> then;
  };
  for (const Case c : {Case{"acknowledged down to the bound", remote_host::kUnacknowledgedBytes},
                       Case{"the count became unknown", std::nullopt}}) {
    SCOPED_TRACE(c.what);
    // A new channel per case, so neither its backlog checks nor its acknowledgement count carry
    // over from the previous case.
    channel = std::make_shared<FakeChannel>();
    // One byte more unacknowledged than the bound holds the pieces back.
    channel->acknowledge(remote_host::kUnacknowledgedBytes + 1);
    // The test expects this file's id to be the one after the value next_outgoing_file_id returns.
    const std::uint32_t id = sink->next_outgoing_file_id() + 1;
    auto task = rt.spawn(remote_host::send_files(args({write("u.bin", pattern(70000))})));
    ASSERT_TRUE(asked(3));
    ASSERT_EQ(messages().size(), 1u);  // the announcement only
    channel->acknowledge(c.then);
    ASSERT_TRUE(task.wait_finished(10s));
    EXPECT_EQ(messages().back(), (json{{"t", "filedone"}, {"id", id}}));
  }
}

TEST_F(SendFiles, AViewersCancelOrTheSessionsEndStopsTheFileEvenDuringTheWait) {
  struct Case {
    const char* what;
    bool session_ends;
  };
  for (const Case c : {Case{"the viewer cancels", false}, Case{"the session ends", true}}) {
    SCOPED_TRACE(c.what);
    channel = std::make_shared<FakeChannel>();
    // Four times the backlog keeps the sender waiting, so the stop arrives while it is waiting.
    channel->buffered = remote_host::kChannelBacklogBytes * 4;
    const std::uint32_t id = sink->next_outgoing_file_id() + 1;
    auto task = rt.spawn(remote_host::send_files(args({write("b.bin", pattern(5000))})));
    ASSERT_TRUE(asked(2));
    if (c.session_ends) {
      stop->store(true);
    } else {
      sink->cancel_outgoing_file(id);
    }
    ASSERT_TRUE(task.wait_finished(10s));
    EXPECT_EQ(messages().back(), (json{{"t", "filecancel"}, {"id", id}, {"reason", "stopped"}}));
    // The report shows 0 bytes sent, since no piece left before the stop.
    EXPECT_EQ(reports().back(), report(id, "b.bin", 0, 5000, true, "stopped"));
    EXPECT_FALSE(sink->take_cancelled(id));  // the sender took the id out of the set
  }
}

TEST_F(SendFiles, AReadFailureStopsTheFileOnBothSides) {
  const std::string error = "Input/output error (os error 5)";
  // The source fails after 32768 good bytes of 100000, so one piece goes out before the cancel.
  send(args({dir / "disk.bin"}, zeros(100000, 32768, error)));
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["t"], "chunk");
  // The read error's text is both the cancel's reason and the person's error.
  EXPECT_EQ(sent[2], (json{{"t", "filecancel"}, {"id", kFirstId}, {"reason", error}}));
  EXPECT_EQ(reports().back(), report(kFirstId, "disk.bin", 32768, 100000, true, error));
}

TEST_F(SendFiles, AClosedChannelEndsTheFileAndTheNextIsStillTried) {
  // Every send fails, so each file gets a progress report and a final one; shown[1] and shown[3]
  // are the two finals, and the second file is still tried under the next id.
  channel->refuse_sends = true;
  send(args({write("one.txt", "1"), write("two.txt", "22")}));
  const auto shown = reports();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[1], report(kFirstId, "one.txt", 0, 1, true, "the connection closed"));
  EXPECT_EQ(shown[3], report(kFirstId + 1, "two.txt", 0, 2, true, "the connection closed"));
}

}  // namespace
}  // namespace dovra::test
