// H.264 access units in Annex B form: splitting them into NAL units, and completing an IDR picture that
// arrives without parameter sets with the last ones seen, so that a viewer can start decoding at any IDR.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "screen/pixels.hpp"

namespace dovra::screen {

// NAL unit types (the low five bits of a unit's first byte) the packaging looks at.
constexpr std::uint8_t kNalIdrSlice = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;

// The last sequence and picture parameter sets an encoder produced, without start codes; empty until the
// first access unit that carries them.
struct ParameterSets {
  Bytes sps;
  Bytes pps;
};

// The NAL units of an Annex B byte string, each without its start code (00 00 01, or 00 00 00 01 whose
// leading zero is trimmed from the unit before it). Bytes before the first start code belong to no unit;
// empty units are left out.
std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> bytes);

// Records the access unit's SPS and PPS in `stored`, and returns the bytes to send: an IDR picture that
// lacks either parameter set gets both stored ones put in front (once both are known), everything else
// passes unchanged.
Bytes package_access_unit(ParameterSets& stored, Bytes access_unit);

}  // namespace dovra::screen
