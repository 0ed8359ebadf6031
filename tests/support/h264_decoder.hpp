// Test support: OpenH264's decoder turning access units back into pictures to compare, and the test for
// an IDR picture.
#pragma once

#include <wels/codec_api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "screen/h264.hpp"

namespace dovra::test {

struct Yuv {
  int y = 0;
  int u = 0;
  int v = 0;
};

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;  // planes without padding; u and v at half size each way

  Yuv at(int x, int row) const {
    const auto luma = static_cast<std::size_t>(row * width + x);
    const auto chroma = static_cast<std::size_t>((row / 2) * (width / 2) + x / 2);
    return {y[luma], u[chroma], v[chroma]};
  }
};

class Decoder {
 public:
  Decoder() {
    WelsCreateDecoder(&decoder_);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    decoder_->Initialize(&param);
  }
  ~Decoder() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The picture of one access unit, when it completes one.
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> access_unit) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const DECODING_STATE state = decoder_->DecodeFrameNoDelay(
        access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
    if (state != dsErrorFree || info.iBufferStatus != 1) {
      return std::nullopt;
    }
    DecodedPicture picture;
    picture.width = info.UsrData.sSystemBuffer.iWidth;
    picture.height = info.UsrData.sSystemBuffer.iHeight;
    const auto copy = [](const unsigned char* plane, int stride, int width, int height) {
      std::vector<std::uint8_t> rows;
      for (int r = 0; r < height; ++r) {
        rows.insert(rows.end(), plane + r * stride, plane + r * stride + width);
      }
      return rows;
    };
    const int luma_stride = info.UsrData.sSystemBuffer.iStride[0];
    const int chroma_stride = info.UsrData.sSystemBuffer.iStride[1];
    picture.y = copy(planes[0], luma_stride, picture.width, picture.height);
    picture.u = copy(planes[1], chroma_stride, picture.width / 2, picture.height / 2);
    picture.v = copy(planes[2], chroma_stride, picture.width / 2, picture.height / 2);
    return picture;
  }

 private:
  ISVCDecoder* decoder_ = nullptr;
};

inline bool is_idr(std::span<const std::uint8_t> access_unit) {
  for (auto unit : screen::split_nal_units(access_unit)) {
    if ((unit[0] & 0x1F) == screen::kNalIdrSlice) {
      return true;
    }
  }
  return false;
}

}  // namespace dovra::test
