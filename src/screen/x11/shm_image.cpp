// The shared-memory picture: its segment lives only while attached, so nothing outlives a crash.
#include "screen/x11/shm_image.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>

#include "screen/x11/display.hpp"

namespace dovra::screen::x11 {
namespace {

constexpr std::string_view kBufferText = "a picture buffer could not be made";

}  // namespace

Result<std::unique_ptr<ShmImage>, std::string> ShmImage::make(Display* display, std::uint32_t width,
                                                             std::uint32_t height) {
  std::unique_ptr<ShmImage> shm(new ShmImage());
  shm->display_ = display;
  const int screen = DefaultScreen(display);
  shm->image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                                static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                                &shm->segment_, width, height);
  if (shm->image_ == nullptr) {
    return fail(platform_error_text(kBufferText, "", 0));
  }
  const XImage& image = *shm->image_;
  // The converter reads B, G, R bytes from 32-bit pixels: what every 24- and 32-bit X server on a
  // little-endian machine gives; anything else cannot be converted.
  if (image.bits_per_pixel != 32 || image.byte_order != LSBFirst || image.red_mask != 0xFF0000 ||
      image.green_mask != 0xFF00 || image.blue_mask != 0xFF) {
    return fail(platform_error_text(kCannotCaptureText, "the screen's pixels are not 32-bit BGRX", 0));
  }
  const auto size = static_cast<std::size_t>(image.bytes_per_line) * height;
  shm->segment_.shmid = shmget(IPC_PRIVATE, std::max<std::size_t>(size, 1), IPC_CREAT | 0600);
  if (shm->segment_.shmid < 0) {
    return fail(errno_text(kBufferText, errno));
  }
  void* address = shmat(shm->segment_.shmid, nullptr, 0);
  // The segment is removed now and lives on only while attached, so nothing outlives a crash.
  shmctl(shm->segment_.shmid, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) {
    return fail(errno_text(kBufferText, errno));
  }
  shm->segment_.shmaddr = static_cast<char*>(address);
  shm->image_->data = shm->segment_.shmaddr;
  shm->segment_.readOnly = False;
  ErrorTrap trap(display);
  const Status attached = XShmAttach(display, &shm->segment_);
  if (auto failure = trap.check()) {
    return fail(x11_error_text(display, kBufferText, *failure));
  }
  if (!attached) {
    return fail(platform_error_text(kBufferText, "", 0));
  }
  shm->attached_ = true;
  return shm;
}

ShmImage::~ShmImage() {
  if (attached_) {
    ErrorTrap trap(display_);
    XShmDetach(display_, &segment_);
    trap.check();
  }
  if (image_ != nullptr) {
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  if (segment_.shmaddr != nullptr) {
    shmdt(segment_.shmaddr);
  }
}

std::span<std::uint8_t> ShmImage::bytes() const {
  return {reinterpret_cast<std::uint8_t*>(image_->data),
          static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height)};
}

}  // namespace dovra::screen::x11
