// The viewer's files through the session task into a real temporary Downloads folder: saved names and
// contents, every refusal and failure with what the viewer and the person are told, cancellations both
// ways, a reused id, and no partial file left behind by any end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "remote-host/incoming_files.hpp"
#include "remote-host/session_fixture.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Messages both ways as the host writes them: "t" first, then the fields in order.
using ordered = nlohmann::ordered_json;

// With "file" first, then "id", "name" and "size", this matches the host's own message byte for
// byte, so sent lines can be compared as strings.
std::string file(std::uint32_t id, const std::string& name, std::uint64_t size) {
  return ordered{{"t", "file"}, {"id", id}, {"name", name}, {"size", size}}.dump();
}
std::string chunk(std::uint32_t id, const std::string& bytes) {
  // The piece is the Base64 text of the string's raw bytes.
  return ordered{{"t", "chunk"}, {"id", id}, {"data", sync_proto::base64_encode(sync_proto::as_bytes(bytes))}}.dump();
}
std::string done(std::uint32_t id) { return ordered{{"t", "filedone"}, {"id", id}}.dump(); }
std::string cancel(std::uint32_t id, const std::string& reason) {
  return ordered{{"t", "filecancel"}, {"id", id}, {"reason", reason}}.dump();
}
// This uses the unordered json type, so its keys come out sorted (dir, done, error, name), and the
// event line must match that order.
std::string failed_event(const std::string& name, const std::string& error) {
  return "remote-file " + json{{"dir", "in"}, {"done", true}, {"error", error}, {"name", name}}.dump();
}

// Each test gets a fresh temporary folder, opened as the host's Downloads folder, so saved and
// partial files can be listed and read directly.
class IncomingFiles : public SessionTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX inside the buffer, so `pattern` holds the created
    // folder's path once the call succeeds.
    std::string pattern = (fs::temp_directory_path() / "dovra-incoming-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    host->downloads->set(remote_proto::open_receive_folder(dir));
  }
  // Removes the folder with anything the host left in it, so no test sees another's files.
  void TearDown() override { fs::remove_all(dir); }

  // Sorted so the comparisons do not depend on directory order; hidden partial files such as
  // ".one.part" are listed too.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Sends the file whole and waits until it was handled.
  void whole(std::uint32_t id, const std::string& name, const std::string& content) {
    channel->push(file(id, name, content.size()));
    // Pieces are 30000 bytes, so 70000 bytes go as 30000, 30000 and 10000, and empty content sends
    // no piece at all.
    for (std::size_t at = 0; at < content.size(); at += 30000) channel->push(chunk(id, content.substr(at, 30000)));
    handled(done(id));
  }

  fs::path dir;
};

TEST_F(IncomingFiles, AFileIsSavedUnderItsCleanedFreeNameWithItsContents) {
  start_greeted(true);
  // A file that already exists makes "taken.txt" land as "taken (2).txt".
  std::ofstream(dir / "taken.txt") << "already here";
  struct Case {
    std::string sent;
    std::string saved;
    std::string content;
  };
  // The cases depend on order: "/etc/x" gets "x (2)" because "../x" already saved "x", and "...."
  // gets "file (2)" because ".." already took "file"; a colon is dropped, so "a:b" becomes "ab".
  const Case cases[] = {
      {"report.pdf", "report.pdf", std::string(70000, 'r')},
      {"empty", "empty", ""},
      {"../x", "x", "1"},
      {"/etc/x", "x (2)", "2"},
      {"a:b", "ab", "3"},
      {"..", "file", "4"},
      {"....", "file (2)", "5"},
      {"taken.txt", "taken (2).txt", "6"},
  };
  // Every case uses a new id, starting at 1.
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    whole(id, c.sent, c.content);
    // The host's last message is the "filesaved" answer naming where the file landed.
    EXPECT_EQ(channel->sent.lines().back(), ordered({{"t", "filesaved"}, {"id", id}, {"name", c.saved}}).dump());
    const json saved{{"dir", "in"}, {"done", true}, {"name", c.saved}, {"path", (dir / c.saved).string()}};
    EXPECT_TRUE(host->events.wait_for_line("remote-file " + saved.dump()));
    EXPECT_EQ(read(c.saved), c.content);
    ++id;
  }
  // The planted "taken.txt" is still there, and no partial file is left once every file was saved.
  EXPECT_EQ(names(), (std::vector<std::string>{"ab", "empty", "file", "file (2)", "report.pdf", "taken (2).txt",
                                               "taken.txt", "x", "x (2)"}));
}

TEST_F(IncomingFiles, RefusedFilesAreToldToBothSidesAndLeaveNothing) {
  start_greeted(true);
  // Eight announced files stay open, so the next announcement finds the limit reached.
  for (std::uint32_t id = 1; id <= 8; ++id) channel->push(file(id, "open" + std::to_string(id), 10));
  struct Case {
    std::string message;
    std::uint32_t id;
    std::string text;
  };
  const Case cases[] = {
      {file(9, "ninth", 1), 9, "too many files at once"},
      {file(2147483648U, "high", 1), 2147483648U, "too many files at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    handled(c.message);
    EXPECT_EQ(sent_after_greeting().back(), cancel(c.id, c.text));
    EXPECT_TRUE(host->events.wait_for_line(failed_event(json::parse(c.message)["name"], c.text)));
  }
  // Each open file already has its partial file, though no piece was sent.
  EXPECT_EQ(names().size(), 8u);  // the eight partial files
  // The viewer's cancels close all eight without an answer, so the remaining refusals start with
  // nothing open.
  for (std::uint32_t id = 1; id <= 8; ++id) channel->push(cancel(id, ""));
  // 4294967297 is 2^32 + 1, one byte more than the 4 GiB the host accepts.
  handled(file(10, "too big", 4294967297ULL));
  EXPECT_EQ(sent_after_greeting().back(), cancel(10, "the file is larger than 4 GB"));
  // Without a Downloads folder, an announcement is refused with its own text.
  host->downloads->set(nullptr);
  handled(file(11, "nowhere", 1));
  EXPECT_EQ(sent_after_greeting().back(), cancel(11, "no Downloads folder"));
  EXPECT_TRUE(names().empty());
}

// Only the announcement is answered, with one cancel; its piece and its end find no open file and
// get no answer.
TEST_F(IncomingFiles, AViewOnlySessionRefusesEveryFile) {
  start_greeted(false);
  handled(file(1, "x.txt", 1));
  handled(chunk(1, "x"));
  handled(done(1));
  EXPECT_EQ(sent_after_greeting(),
            std::vector<std::string>{cancel(1, "view only: the person at this computer did not allow control")});
  EXPECT_TRUE(names().empty());
}

TEST_F(IncomingFiles, AFailedFileIsCancelledAndItsPartialFileDeleted) {
  start_greeted(true);
  struct Case {
    std::vector<std::string> messages;
    std::string text;
  };
  // The cases fail in three places: a damaged piece, 3 + 2 = 5 bytes against a size of 4, and an
  // end after 3 of 4 bytes, whose text names both counts.
  const Case cases[] = {
      {{file(1, "f", 4), chunk(1, "ab"), R"({"t":"chunk","id":1,"data":"YQ="})"}, "a damaged piece"},
      {{file(2, "f", 4), chunk(2, "abc"), chunk(2, "de")}, "more data than the file's size"},
      {{file(3, "f", 4), chunk(3, "abc"), done(3)}, "the file is incomplete (3 of 4 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every message but the last is pushed without waiting; only the last is waited for.
    for (std::size_t i = 0; i + 1 < c.messages.size(); ++i) channel->push(c.messages[i]);
    handled(c.messages.back());
    // The id is read from the announcement, which is the first message of each case.
    const std::uint32_t id = json::parse(c.messages.front())["id"];
    EXPECT_EQ(sent_after_greeting().back(), cancel(id, c.text));
    EXPECT_TRUE(host->events.wait_for_line(failed_event("f", c.text)));
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(IncomingFiles, TheViewersCancelIsShownHereAndNotAnswered) {
  start_greeted(true);
  // An empty reason is shown as "stopped by the sender". Both cases reuse id 1 because the cancel
  // closed it.
  const std::pair<std::string, std::string> cases[] = {{"", "stopped by the sender"}, {"changed my mind", "changed my mind"}};
  for (const auto& [reason, shown] : cases) {
    channel->push(file(1, "f", 4));
    channel->push(chunk(1, "ab"));
    handled(cancel(1, reason));
    EXPECT_TRUE(host->events.wait_for_line(failed_event("f", shown)));
  }
  // A piece or an end for a file that is not open is ignored, even when it is not Base64.
  handled(R"({"t":"chunk","id":1,"data":"%%%"})");
  handled(done(1));
  handled(cancel(5, "never open"));
  EXPECT_TRUE(sent_after_greeting().empty());
  EXPECT_TRUE(names().empty());
}

// A viewer that breaks the order of a file's messages changes nothing that was not open: pieces before the
// "file" or after its "filedone" and a second "filedone" are ignored, an empty piece adds nothing.
TEST_F(IncomingFiles, MessagesOutOfOrderTouchOnlyAnOpenFile) {
  start_greeted(true);
  struct Case {
    std::string what;
    std::vector<std::string> messages;
    std::string saved;  // the file's name and contents once every message was handled
    std::string content;
  };
  const Case cases[] = {
      {"pieces after the end", {file(1, "a", 2), chunk(1, "ab"), done(1), chunk(1, "cd"), chunk(1, "")}, "a", "ab"},
      {"a second end", {file(2, "b", 1), chunk(2, "b"), done(2), done(2)}, "b", "b"},
      {"a piece before the start", {chunk(3, "early"), file(3, "c", 4), chunk(3, "late"), done(3)}, "c", "late"},
      {"empty pieces", {file(4, "d", 2), chunk(4, ""), chunk(4, "de"), chunk(4, ""), done(4)}, "d", "de"},
      {"an empty file of empty pieces", {file(5, "e", 0), chunk(5, ""), done(5)}, "e", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The id comes from the second message because in "a piece before the start" the first one is
    // a piece; every message of a case has the same id.
    const std::uint32_t id = json::parse(c.messages[1])["id"];
    const auto sent_before = sent_after_greeting().size();
    for (std::size_t i = 0; i + 1 < c.messages.size(); ++i) channel->push(c.messages[i]);
    handled(c.messages.back());
    // Exactly one answer per case shows the out-of-order messages drew no cancel.
    EXPECT_EQ(sent_after_greeting().size(), sent_before + 1) << "one answer, the save";
    EXPECT_EQ(sent_after_greeting().back(), ordered({{"t", "filesaved"}, {"id", id}, {"name", c.saved}}).dump());
    EXPECT_EQ(read(c.saved), c.content);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// Partial files are told apart by name only, so a name that is already there was not made by this
// session: it is neither written nor deleted, whatever happens to the file that would have used it.
TEST_F(IncomingFiles, APartialFileNameFoundInTheFolderIsLeftAlone) {
  start_greeted(true);
  // A partial file name planted before the session: the host picks ".pl (2).txt.part" instead of
  // using it.
  std::ofstream(dir / ".pl.txt.part") << "planted";
  channel->push(file(1, "pl.txt", 10));
  handled(chunk(1, "12345"));
  EXPECT_EQ(names(), (std::vector<std::string>{".pl (2).txt.part", ".pl.txt.part"}));
  // The cancel deletes only this file's own partial file, so the planted one survives.
  handled(cancel(1, ""));
  channel->push(file(2, "pl.txt", 10));
  handled(chunk(2, "12345"));
  // Ending the session deletes the second file's partial file but not the planted one.
  channel->hang_up();
  ASSERT_TRUE(finished());
  EXPECT_EQ(names(), std::vector<std::string>{".pl.txt.part"});
  EXPECT_EQ(read(".pl.txt.part"), "planted");
}

TEST_F(IncomingFiles, ACancelOfAFileSentFromHereReachesItsSender) {
  start_greeted(true);
  // An id in the range the host uses for its own outgoing files: the viewer's cancel is recorded
  // for that sender in the sink, and the viewer gets no answer.
  handled(cancel(2147483650U, "no thanks"));
  EXPECT_TRUE(sink->take_cancelled(2147483650U));
  EXPECT_TRUE(sent_after_greeting().empty());
}

TEST_F(IncomingFiles, AnIdAnnouncedAgainReplacesTheEarlierFile) {
  start_greeted(true);
  // Id 7 is announced again while still open, so the earlier file is dropped as if the sender had
  // stopped it, and its partial file goes.
  channel->push(file(7, "first.txt", 10));
  channel->push(chunk(7, "half"));
  whole(7, "second.txt", "whole");
  EXPECT_TRUE(host->events.wait_for_line(failed_event("first.txt", "stopped by the sender")));
  EXPECT_EQ(names(), std::vector<std::string>{"second.txt"});
  EXPECT_EQ(read("second.txt"), "whole");
}

TEST_F(IncomingFiles, TheSessionsEndDeletesEveryPartialFile) {
  start_greeted(true);
  channel->push(file(1, "one", 10));
  channel->push(file(2, "two", 10));
  handled(chunk(1, "12345"));
  // Partial files exist from the moment a file is announced, with or without pieces.
  EXPECT_EQ(names(), (std::vector<std::string>{".one.part", ".two.part"}));
  channel->hang_up();
  ASSERT_TRUE(finished());
  // Hanging up ends the session, which deletes both partial files.
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace dovra::test
