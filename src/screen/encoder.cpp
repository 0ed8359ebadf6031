// The H.264 encoder on OpenH264: its settings, the NV12 -> planar hand-over, and the delivery of what it
// produces.
#include "screen/encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

namespace dovra::screen {

namespace {

// The wording of a failed encoder call: the operation, then the library's description and its code.
std::string codec_error_text(std::string_view operation, int code) {
  const char* description = "";
  switch (code) {
    case cmInitParaError: description = "invalid parameters "; break;
    case cmUnknownReason: description = "unknown reason "; break;
    case cmMallocMemeError: description = "out of memory "; break;
    case cmInitExpected: description = "not initialised "; break;
    case cmUnsupportedData: description = "unsupported data "; break;
    default: break;
  }
  char cause[64];
  std::snprintf(cause, sizeof cause, " (%s(0x%08X))", description, static_cast<unsigned>(code));
  return std::string(operation) + cause;
}

// The library counts bits per second in an int.
int bits_per_second(std::uint32_t bitrate) { return static_cast<int>(std::min<std::uint32_t>(bitrate, INT_MAX)); }

// The settings (their costs are in encoder.hpp), then what every stream needs: constant bitrate, a
// keyframe at least every 2 s, CAVLC and a single layer (Constrained Baseline), the parameter sets' ids
// kept constant so that every IDR repeats the same SPS and PPS, and the colour signalled as the converter
// makes it: BT.709 primaries, transfer and matrix, limited range.
void configure(SEncParamExt& p, std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
               std::uint32_t bitrate, const EncoderSettings& s) {
  p.iUsageType = s.screen_content ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(s.complexity);
  p.bEnableAdaptiveQuant = s.adaptive_quantisation;
  p.bEnableBackgroundDetection = s.background_detection;
  p.bEnableSceneChangeDetect = s.scene_change_detection;
  p.iLoopFilterDisableIdc = s.deblocking ? 0 : 1;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = bits_per_second(bitrate);
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = s.rate_control == RateControl::by_time_stamp ? RC_TIMESTAMP_MODE : RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(frame_rate);
  p.uiIntraPeriod = 2 * frame_rate;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.iEntropyCodingModeFlag = 0;
  p.bEnableFrameSkip = s.library_frame_skip;
  p.iMultipleThreadIdc = static_cast<unsigned short>(s.threads);
  // With threads, slices keep their borders rather than follow the threads' times: no shorter wall time
  // was measured with balancing, and without it the same pictures always give the same stream.
  p.bUseLoadBalancing = false;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = s.slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(s.slices);
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;
  layer.uiTransferCharacteristics = TRC_BT709;
  layer.uiColorMatrix = CM_BT709;
}

// Splits the NV12 picture's interleaved chroma rows into the encoder's U and V planes.
void split_chroma(const std::uint8_t* uv, std::size_t count, std::uint8_t* u, std::uint8_t* v) {
  for (std::size_t i = 0; i < count; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

// Adds what the time since the last picture allows, up to one second's worth.
void refill(SendBudget& budget, std::uint64_t timestamp_us) {
  const std::uint64_t elapsed_us = timestamp_us > budget.last_us ? timestamp_us - budget.last_us : 0;
  budget.last_us = std::max(budget.last_us, timestamp_us);
  const double second = budget.bitrate;
  budget.bits = std::min(budget.bits + second * static_cast<double>(elapsed_us) / 1e6, second);
}

// One access unit: the NAL units of every layer the encoder wrote, with their start codes, in order.
Bytes access_unit(const SFrameBSInfo& info) {
  Bytes out;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t length = 0;
    for (int n = 0; n < layer.iNalCount; ++n) length += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + length);
  }
  return out;
}

}  // namespace

void EncoderRelease::operator()(ISVCEncoder* encoder) const {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

Result<H264Encoder, std::string> open_encoder(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t frame_rate, std::uint32_t bitrate,
                                              const EncoderSettings& settings) {
  ISVCEncoder* raw = nullptr;
  const int created = WelsCreateSVCEncoder(&raw);
  if (created != 0 || raw == nullptr) {
    return fail(codec_error_text("the H.264 encoder is missing", created != 0 ? created : cmUnknownReason));
  }
  H264Encoder encoder;
  encoder.codec.reset(raw);
  // NV12 pairs rows and columns, so an odd or empty size cannot be encoded.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return fail(std::string("the encoder does not take this picture size"));
  }
  frame_rate = std::max(frame_rate, 1u);
  SEncParamExt params;
  const int defaults = encoder.codec->GetDefaultParams(&params);
  if (defaults != cmResultSuccess) return fail(codec_error_text("the encoder could not be set up", defaults));
  configure(params, width, height, frame_rate, bitrate, settings);
  int quiet = WELS_LOG_ERROR;
  encoder.codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  const int started = encoder.codec->InitializeExt(&params);
  if (started != cmResultSuccess) {
    return fail(codec_error_text("the encoder does not take this picture size", started));
  }
  encoder.width = width;
  encoder.height = height;
  encoder.frame_rate = frame_rate;
  encoder.budget = {bitrate, static_cast<double>(bitrate), 0};
  const std::size_t chroma = static_cast<std::size_t>(width / 2) * (height / 2);
  encoder.u_plane.resize(chroma);
  encoder.v_plane.resize(chroma);
  return encoder;
}

Result<void, std::string> encode_frame(H264Encoder& encoder, std::span<const std::uint8_t> picture,
                                       std::uint64_t timestamp_us, bool keyframe, const FrameSink& sink) {
  const std::size_t luma = static_cast<std::size_t>(encoder.width) * encoder.height;
  if (picture.size() < luma * 3 / 2) return fail(std::string("the picture is smaller than the encoder expects"));
  refill(encoder.budget, timestamp_us);
  if (!keyframe && encoder.budget.bits < 0) return {};
  if (keyframe) encoder.codec->ForceIntraFrame(true);
  split_chroma(picture.data() + luma, encoder.u_plane.size(), encoder.u_plane.data(), encoder.v_plane.data());

  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = static_cast<int>(encoder.width);
  source.iPicHeight = static_cast<int>(encoder.height);
  source.iStride[0] = source.iPicWidth;
  source.iStride[1] = source.iStride[2] = source.iPicWidth / 2;
  // The encoder only reads its input; the library's structure has no const planes.
  source.pData[0] = const_cast<std::uint8_t*>(picture.data());
  source.pData[1] = encoder.u_plane.data();
  source.pData[2] = encoder.v_plane.data();
  source.uiTimeStamp = static_cast<long long>(timestamp_us / 1000);

  SFrameBSInfo info{};
  const int encoded = encoder.codec->EncodeFrame(&source, &info);
  if (encoded != cmResultSuccess) return fail(codec_error_text("the encoder refused a frame", encoded));
  // The library's rate control, when it may skip pictures, never skips one it was told to make an IDR
  // picture, so a keyframe request is always served by the picture that carried it.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return {};
  Bytes unit = access_unit(info);
  encoder.budget.bits -= 8.0 * static_cast<double>(unit.size());
  send_encoded(encoder.parameter_sets, std::move(unit), sink);
  return {};
}

void set_bitrate(H264Encoder& encoder, std::uint32_t bitrate) {
  SBitrateInfo info{};
  info.iLayer = SPATIAL_LAYER_ALL;
  info.iBitrate = bits_per_second(bitrate);
  encoder.codec->SetOption(ENCODER_OPTION_BITRATE, &info);
  encoder.budget.bitrate = bitrate;
  encoder.budget.bits = std::min(encoder.budget.bits, static_cast<double>(bitrate));
}

void finish_encoder(H264Encoder& encoder, const FrameSink&) {
  encoder.codec.reset();
}

}  // namespace dovra::screen
