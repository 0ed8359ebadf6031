// The session's channel and video track over the WebRTC peer.
#include "remote-host/ports.hpp"

#include "remote/peer.hpp"
#include "remote/video.hpp"

namespace dovra::remote_host {
namespace {

// Adapts a shared remote::Peer to SessionChannel: each call forwards to the peer. Acknowledgement
// support and faults therefore come from the peer, not from the interface's defaults of none.
class PeerChannel final : public SessionChannel {
 public:
  // Holds a share of the peer, keeping it alive for as long as this channel exists.
  explicit PeerChannel(std::shared_ptr<remote::Peer> peer) : peer_(std::move(peer)) {}
  runtime::Task<Result<void, remote::RemoteError>> send(std::span<const std::uint8_t> bytes) override {
    auto sent = co_await peer_->send(bytes);
    co_return sent;
  }
  runtime::Task<std::optional<Bytes>> recv() override {
    auto message = co_await peer_->recv();
    co_return message;
  }
  std::optional<std::string> fault() const override { return peer_->fault(); }
  runtime::Task<std::uint64_t> buffered_amount() override {
    auto amount = co_await peer_->buffered_amount();
    co_return amount;
  }
  std::optional<std::uint64_t> unacknowledged() override { return peer_->unacknowledged(); }
  std::optional<runtime::WatchReceiver<std::uint64_t>> acknowledgements() override {
    return peer_->acknowledgements();
  }
  runtime::Task<void> close() override { co_await peer_->close(); }

 private:
  std::shared_ptr<remote::Peer> peer_;
};

// Adapts a remote::VideoTrack to VideoOut, writing each picture and its duration through
// remote::write_video_frame.
class TrackVideo final : public VideoOut {
 public:
  explicit TrackVideo(std::shared_ptr<remote::VideoTrack> track) : track_(std::move(track)) {}
  runtime::Task<Result<void, remote::RemoteError>> write(std::span<const std::uint8_t> picture,
                                                         std::chrono::nanoseconds duration) override {
    auto written = co_await remote::write_video_frame(*track_, picture, duration);
    co_return written;
  }
  void forward_keyframe_requests(std::shared_ptr<std::atomic<bool>> keyframe) override {
    // The lambda owns its own share of the flag, so the flag stays valid whatever thread the track
    // calls it on. It only ever stores true.
    track_->on_keyframe_request([keyframe = std::move(keyframe)] { keyframe->store(true); });
  }

 private:
  std::shared_ptr<remote::VideoTrack> track_;
};

}  // namespace

// Both factories hand back interface pointers, so callers work with SessionChannel and VideoOut
// alone.
std::shared_ptr<SessionChannel> peer_channel(std::shared_ptr<remote::Peer> peer) {
  return std::make_shared<PeerChannel>(std::move(peer));
}

std::shared_ptr<VideoOut> track_video(std::shared_ptr<remote::VideoTrack> track) {
  return std::make_shared<TrackVideo>(std::move(track));
}

}  // namespace dovra::remote_host
