// The GTK clipboard port on a private Xvfb, against xclip as another program: owner changes counted
// (this port's own writes included and told apart), text and pictures read in every way the session reads
// them, and written so that xclip reads each format back; a busy main loop costs a write only its deadline.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app-gtk/xclip.hpp"
#include "app/gtk/clipboard.hpp"
#include "app/gtk/main_loop.hpp"
#include "app/gtk/main_thread.hpp"
#include "remote-host/clipboard.hpp"
#include "remote-host/picture/bitmap.hpp"
#include "remote-host/picture/png.hpp"
// Last: Xlib's macros (None, BadRequest) would break the headers above.
#include "screen/x11/xvfb.hpp"

namespace dovra::app::gtk {
namespace {

using namespace std::chrono_literals;
using remote_host::Bytes;
using test::XclipOwner;
using test::xclip_paste;

// One X server and one GTK main loop for the suite: GTK starts once per process.
class GtkClipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new screen::testing::Xvfb(64, 64);
    std::promise<std::shared_ptr<remote_host::Clipboard>> made;
    auto port = made.get_future();
    loop_ = new std::thread([&made] {
      made.set_value(start_gtk_without_windows() ? gtk_clipboard() : nullptr);
      run_main_loop();
    });
    port_ = new std::shared_ptr<remote_host::Clipboard>(port.get());
  }
  static void TearDownTestSuite() {
    quit_main_loop();
    loop_->join();
    delete loop_;
    delete port_;
    delete xvfb_;
  }
  void SetUp() override { ASSERT_TRUE(*port_) << "GTK did not start on the test display"; }

  remote_host::Clipboard& port() { return **port_; }
  // Waits until the port has counted an owner change since `before`.
  bool counted_after(std::uint32_t before) {
    return test::wait_until([&] { return port().sequence().number != before; });
  }
  // xclip takes the clipboard with these bytes; returns once the port counted the change and the format
  // is on offer (an owner that went away before is a change too).
  std::unique_ptr<XclipOwner> copy_elsewhere(const std::string& format, const Bytes& bytes) {
    const auto before = port().sequence().number;
    auto owner = std::make_unique<XclipOwner>(format, bytes);
    EXPECT_TRUE(counted_after(before));
    EXPECT_TRUE(test::wait_until([&] {
      const auto formats = rt.block_on(port().formats());
      return std::find(formats.begin(), formats.end(), format) != formats.end();
    }));
    return owner;
  }

  runtime::Runtime rt;

 private:
  static inline screen::testing::Xvfb* xvfb_ = nullptr;
  static inline std::thread* loop_ = nullptr;
  static inline std::shared_ptr<remote_host::Clipboard>* port_ = nullptr;
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST_F(GtkClipboard, TextCopiedElsewhereIsCountedAndRead) {
  const std::string text = "copied elsewhere: gr\xC3\xBC\xC3\x9F" "e";
  auto owner = copy_elsewhere("UTF8_STRING", bytes_of(text));
  EXPECT_FALSE(port().sequence().written_here);
  const auto formats = rt.block_on(port().formats());
  EXPECT_NE(std::find(formats.begin(), formats.end(), "UTF8_STRING"), formats.end());
  EXPECT_EQ(rt.block_on(remote_host::read_clipboard_text(port())), text);
  EXPECT_EQ(rt.block_on(remote_host::read_clipboard_image(port(), rt)), std::nullopt);
}

TEST_F(GtkClipboard, OwnWritesAreCountedAndToldApart) {
  const auto before = port().sequence().number;
  rt.block_on(remote_host::write_clipboard_text(port(), "written here"));
  // A write waits for its own owner change only up to its limit; on a slow machine (the thread checker's
  // build) the notice can come later, which the watcher's "written here" rule covers.
  EXPECT_TRUE(test::wait_until([&] { return port().sequence().number != before; }));
  const auto after = port().sequence();
  EXPECT_EQ(after.number, before + 1);
  EXPECT_TRUE(after.written_here);
  for (const char* format : {"UTF8_STRING", "text/plain;charset=utf-8"})
    EXPECT_EQ(xclip_paste(format), bytes_of("written here")) << format;

  auto owner = copy_elsewhere("UTF8_STRING", bytes_of("taken over"));
  EXPECT_FALSE(port().sequence().written_here);
}

// A 2x1 PNG: an opaque red pixel and a blue one at alpha 128.
Bytes transparent_png() {
  return *remote_host::encode_png({2, 1, {255, 0, 0, 255, 0, 0, 255, 128}});
}

TEST_F(GtkClipboard, APictureWrittenHereReadsBackAsPngUnchangedAndAsBmpOverWhite) {
  const Bytes png = transparent_png();
  const auto before = port().sequence().number;
  rt.block_on(remote_host::write_clipboard_image(port(), rt, png, "caption"));
  // A write gives up waiting at its deadline, and on a slow machine (the thread checker's build) the main
  // loop may take the clipboard only after it: until then another program finds no owner to ask.
  ASSERT_TRUE(counted_after(before));
  const auto targets = xclip_paste("TARGETS");
  ASSERT_TRUE(targets.has_value());
  const std::string listed(targets->begin(), targets->end());
  const auto png_at = listed.find("image/png");
  const auto bmp_at = listed.find("image/bmp");
  const auto text_at = listed.find("UTF8_STRING");
  EXPECT_TRUE(png_at < bmp_at && bmp_at < text_at && text_at != std::string::npos) << listed;

  EXPECT_EQ(xclip_paste("image/png"), png);
  EXPECT_EQ(xclip_paste("UTF8_STRING"), bytes_of("caption"));
  const auto bmp = xclip_paste("image/bmp");
  ASSERT_TRUE(bmp.has_value());
  const auto bitmap = remote_host::bitmap_of_bmp_file(*bmp);
  ASSERT_TRUE(bitmap.has_value());
  const auto rgba = remote_host::bitmap_to_rgba(*bitmap);
  ASSERT_TRUE(rgba.has_value());
  // Red stays red; blue at alpha 128 over white is (127, 127, 255).
  EXPECT_EQ(rgba->pixels, (Bytes{255, 0, 0, 255, 127, 127, 255, 255}));
}

TEST_F(GtkClipboard, ALargePngCopiedElsewhereIsReadUnchanged) {
  Bytes large(4u * 1024u * 1024u);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  auto owner = copy_elsewhere("image/png", large);
  EXPECT_EQ(rt.block_on(remote_host::read_clipboard_image(port(), rt)), large);
}

// A 2x2 32-bit BMP file whose alpha bytes are all zero, its rows bottom-up or top-down.
Bytes bmp_32(bool top_down) {
  Bytes bitmap(40, 0);
  bitmap[0] = 40;
  bitmap[4] = 2;
  bitmap[8] = top_down ? 0xFE : 2;
  bitmap[9] = bitmap[10] = bitmap[11] = top_down ? 0xFF : 0;
  bitmap[12] = 1;
  bitmap[14] = 32;
  const Bytes top = {0, 0, 255, 0, 0, 255, 0, 0};
  const Bytes bottom = {255, 0, 0, 0, 255, 255, 255, 0};
  for (const Bytes* row : top_down ? std::vector{&top, &bottom} : std::vector{&bottom, &top})
    bitmap.insert(bitmap.end(), row->begin(), row->end());
  return remote_host::bmp_file(bitmap, 40);
}

TEST_F(GtkClipboard, ABmpCopiedElsewhereBecomesOneOpaquePngWhicheverWayItsRowsRun) {
  std::optional<Bytes> pngs[2];
  for (bool top_down : {false, true}) {
    auto owner = copy_elsewhere("image/bmp", bmp_32(top_down));
    pngs[top_down] = rt.block_on(remote_host::read_clipboard_image(port(), rt));
    ASSERT_TRUE(pngs[top_down].has_value()) << top_down;
  }
  EXPECT_EQ(*pngs[0], *pngs[1]);
  const auto entry = remote_host::png_to_bitmap_entry(*pngs[0]);
  ASSERT_TRUE(entry.has_value());
  // Opaque: nothing of the white behind shows. Bottom row first: blue, white; then red, green.
  EXPECT_EQ(Bytes(entry->begin() + 40, entry->end()),
            (Bytes{255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0}));
}

TEST_F(GtkClipboard, ABusyMainLoopCostsAWriteOnlyItsDeadline) {
  std::atomic<bool> loop_free{false};
  post_to_main([&loop_free] {
    std::this_thread::sleep_for(4 * kClipboardWriteLimit);
    loop_free = true;
  });
  rt.block_on(remote_host::write_clipboard_text(port(), "late"));
  EXPECT_FALSE(loop_free.load());
  EXPECT_TRUE(test::wait_until([&] { return loop_free.load(); }, 10s));
}

}  // namespace
}  // namespace dovra::app::gtk
