// Received files: name cleaning, the names received files are saved under, and the receiver's rules
// against a folder in memory where another program acts between a test of a name and its use. The same
// receiver on the real file system is tested in linux/.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "remote-proto/files.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::remote_proto {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(SanitizeFileName, KeepsASafeLastComponent) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"report 2024.pdf", "report 2024.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"C:\\Users\\me\\doc.txt", "doc.txt"},
      {"../../.ssh/authorized_keys", "authorized_keys"},
      {"folder/", "file"},
      {"C:doc.txt", "Cdoc.txt"},
      {"a:b:c", "abc"},
      {"tab\there\nnew\x7f" "line\u0085.txt", "tabherenewline.txt"},
      {"what?*<>|\".txt", "what?*<>|\".txt"},
      {"", "file"},
      {"   ", "file"},
      {"...", "file"},
      {". .", "file"},
      {".. ..", "file"},
      {". . .", ". ."},
      {"...hidden", "hidden"},
      {". .x", ".x"},
      {"\u3000\u00a0name\u2003 ", "name"},
      {"\x01\x02", "file"},
      {repeat("\u00e9", 150), repeat("\u00e9", 100)},
      {repeat("\u20ac", 100), repeat("\u20ac", 66)},
      // Nothing is trimmed after the cut, so a blank at the cut stays.
      {repeat("a", 199) + " b", repeat("a", 199) + " "},
      // Bytes that are not UTF-8 become U+FFFD; an overlong "/" is not a separator.
      {"a\xff" "b", "a\ufffd" "b"},
      {"x\xc0\xaf" "y", "x\ufffd\ufffdy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.name << '"');
    EXPECT_EQ(sanitize_file_name(c.name), c.expected);
  }
}

TEST(ReceivedFileName, NeverStartsWithADotAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.txt", "report.txt"},
      {". .xsessionrc", "xsessionrc"},
      {"../.bashrc", "bashrc"},
      {". .. .profile", "profile"},
      {". . x", "x"},
      {". . .", "file"},
      {"a.b", "a.b"},
      {"x .y", "x .y"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(received_file_name(name), expected) << name;
  }
}

// A folder in memory. The hooks run once, just before the next creation or rename: where another program
// can take a name between the receiver's test and its use of it.
class FakeFolder final : public ReceiveFolder {
 public:
  std::map<std::string, std::string> files;
  std::function<void(FakeFolder&)> before_create;
  std::function<void(FakeFolder&)> before_rename;
  bool refuse_every_name = false;

  const std::filesystem::path& path() const override { return path_; }
  Result<void, std::string> create() override { return {}; }
  bool taken(const std::string& name) const override { return files.contains(name); }

  Result<std::unique_ptr<OpenFile>, FolderError> create_new(const std::string& name) override {
    run(before_create);
    if (refuse_every_name || files.contains(name)) {
      return fail(FolderError{true, "File exists"});
    }
    return std::unique_ptr<OpenFile>(std::make_unique<File>(this, name, &files[name]));
  }

  Result<void, FolderError> rename_new(const std::string& from, const std::string& to) override {
    run(before_rename);
    if (files.contains(to)) {
      return fail(FolderError{true, "File exists"});
    }
    auto node = files.extract(from);  // the open file's pointer stays valid: the node moves whole
    node.key() = to;
    files.insert(std::move(node));
    return {};
  }


 private:
  class File final : public OpenFile {
   public:
    File(FakeFolder* folder, std::string name, std::string* content)
        : folder_(folder), name_(std::move(name)), content_(content) {}
    Result<void, std::string> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
      content_->resize(std::max<std::size_t>(content_->size(), offset + data.size()));
      std::copy(data.begin(), data.end(), content_->begin() + static_cast<std::ptrdiff_t>(offset));
      return {};
    }
    // A file's content lives in its map node, which a rename moves whole: the same address is the same file.
    void remove_own_name() override {
      if (auto found = folder_->files.find(name_); found != folder_->files.end() && &found->second == content_) {
        folder_->files.erase(found);
      }
    }

   private:
    FakeFolder* folder_;
    std::string name_;
    std::string* content_;
  };

  void run(std::function<void(FakeFolder&)>& hook) {
    if (hook) {
      std::exchange(hook, {})(*this);
    }
  }

  std::filesystem::path path_ = "/in-memory";
};

Result<std::filesystem::path, std::string> receive(std::shared_ptr<FakeFolder> folder, std::string_view name,
                                                   std::string_view content) {
  auto receiver = begin_receive(folder, name, content.size());
  if (!receiver) {
    return fail(receiver.error());
  }
  if (auto written = write_chunk(*receiver, sync_proto::as_bytes(content)); !written) {
    return fail(written.error());
  }
  return finish_receive(std::move(receiver).value());
}

TEST(ReceiverRules, SavesUnderTheReceivedName) {
  auto folder = std::make_shared<FakeFolder>();
  const auto saved = receive(folder, ". .xsessionrc", "x");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "/in-memory/xsessionrc");
  EXPECT_EQ(folder->files, (std::map<std::string, std::string>{{"xsessionrc", "x"}}));
}

TEST(ReceiverRules, APartialFileThatAppearsBeforeTheCreationIsNeverOpened) {
  auto folder = std::make_shared<FakeFolder>();
  folder->before_create = [](FakeFolder& f) { f.files[".a.txt.part"] = "theirs"; };
  const auto saved = receive(folder, "a.txt", "mine");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "/in-memory/a (2).txt");
  EXPECT_EQ(folder->files, (std::map<std::string, std::string>{{".a.txt.part", "theirs"}, {"a (2).txt", "mine"}}));
}

TEST(ReceiverRules, AFileThatTakesTheNameJustBeforeTheRenameIsKept) {
  auto folder = std::make_shared<FakeFolder>();
  folder->before_rename = [](FakeFolder& f) { f.files["a.txt"] = "theirs"; };
  const auto saved = receive(folder, "a.txt", "mine");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "/in-memory/a (2).txt");
  EXPECT_EQ(folder->files, (std::map<std::string, std::string>{{"a.txt", "theirs"}, {"a (2).txt", "mine"}}));
}

TEST(ReceiverRules, AFolderThatRefusesEveryNameEndsTheFileWithItsText) {
  auto folder = std::make_shared<FakeFolder>();
  folder->refuse_every_name = true;
  const auto saved = receive(folder, "a.txt", "mine");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "File exists");
  EXPECT_TRUE(folder->files.empty());
}

}  // namespace
}  // namespace dovra::remote_proto
