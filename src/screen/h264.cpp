// Annex B splitting and the packaging of access units with their parameter sets.
#include "screen/h264.hpp"

#include <algorithm>
#include <array>

namespace dovra::screen {

namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};

std::uint8_t nal_type(std::span<const std::uint8_t> unit) { return unit[0] & 0x1F; }

void append_unit(Bytes& out, std::span<const std::uint8_t> unit) {
  out.insert(out.end(), kStartCode.begin(), kStartCode.end());
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> bytes) {
  std::vector<std::size_t> starts;
  for (std::size_t j = 0; j + 3 <= bytes.size();) {
    if (bytes[j] == 0 && bytes[j + 1] == 0 && bytes[j + 2] == 1) {
      starts.push_back(j + 3);
      j += 3;
    } else {
      ++j;
    }
  }
  std::vector<std::span<const std::uint8_t>> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t start = starts[k];
    std::size_t end = bytes.size();
    if (k + 1 < starts.size()) {
      end = starts[k + 1] - 3;
      // The zero before a start code opens a 4-byte start code; a unit of that zero alone is kept.
      if (end > start + 1 && bytes[end - 1] == 0) --end;
    }
    if (end > start) units.push_back(bytes.subspan(start, end - start));
  }
  return units;
}

Bytes package_access_unit(ParameterSets& stored, Bytes access_unit) {
  const auto units = split_nal_units(access_unit);
  bool idr = false;
  bool has_sps = false;
  bool has_pps = false;
  for (const auto unit : units) {
    const std::uint8_t type = nal_type(unit);
    idr = idr || type == kNalIdrSlice;
    if (type == kNalSps) {
      stored.sps.assign(unit.begin(), unit.end());
      has_sps = true;
    } else if (type == kNalPps) {
      stored.pps.assign(unit.begin(), unit.end());
      has_pps = true;
    }
  }
  if (!idr || (has_sps && has_pps) || stored.sps.empty() || stored.pps.empty()) return access_unit;
  Bytes out;
  out.reserve(access_unit.size() + stored.sps.size() + stored.pps.size() + 4 * (units.size() + 2));
  append_unit(out, stored.sps);
  append_unit(out, stored.pps);
  for (const auto unit : units) {
    const std::uint8_t type = nal_type(unit);
    if (type != kNalSps && type != kNalPps) append_unit(out, unit);
  }
  return out;
}

}  // namespace dovra::screen
