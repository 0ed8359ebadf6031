// NAL splitting and access-unit packaging on hand-made byte strings.
#include "screen/h264.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dovra::screen {
namespace {

std::vector<Bytes> units_of(const Bytes& bytes) {
  std::vector<Bytes> out;
  for (const auto unit : split_nal_units(bytes)) out.emplace_back(unit.begin(), unit.end());
  return out;
}

TEST(SplitNalUnits, CutsAtEveryStartCode) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<Bytes> units;
  };
  const Case cases[] = {
      {"three- and four-byte start codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
      {"a four-byte start code after a unit", {0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68}, {{0x67, 0xAA}, {0x68}}},
      {"only one zero trimmed", {0, 0, 1, 0x67, 0, 0, 0, 0, 1, 0x68}, {{0x67, 0}, {0x68}}},
      {"zeros at the very end stay", {0, 0, 1, 0x65, 0x11, 0}, {{0x65, 0x11, 0}}},
      {"bytes before the first start code", {0x42, 0x43, 0, 0, 1, 0x65}, {{0x65}}},
      {"empty units dropped", {0, 0, 1, 0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
      {"a lone zero is not trimmed away", {0, 0, 1, 0, 0, 0, 1, 0x41}, {{0}, {0x41}}},
      {"no start code", {0x67, 0x42, 0x00, 0x1F}, {}},
      {"shorter than a start code", {0, 0}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(units_of(c.bytes), c.units) << c.name;
}

const Bytes kSps{0x67, 0x42, 0xC0, 0x1F};
const Bytes kPps{0x68, 0xCE, 0x3C, 0x80};
const Bytes kNewSps{0x67, 0x42, 0xC0, 0x28};

Bytes annex_b(std::initializer_list<Bytes> units, bool long_codes = true) {
  Bytes out;
  for (const auto& u : units) {
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(PackageAccessUnit, PutsTheStoredParameterSetsBeforeAnIdrThatLacksThem) {
  const Bytes idr{0x65, 0x88, 0x84};
  const Bytes p_slice{0x41, 0x9A};
  const Bytes sei{0x06, 0x05};
  struct Case {
    const char* name;
    ParameterSets stored;
    Bytes access_unit;
    Bytes sent;
    ParameterSets after;
  };
  const Case cases[] = {
      {"an IDR with both sets passes unchanged", {}, annex_b({kSps, kPps, idr}, false), annex_b({kSps, kPps, idr}, false),
       {kSps, kPps}},
      {"an IDR alone after sets were seen gets them", {kSps, kPps}, annex_b({idr}, false), annex_b({kSps, kPps, idr}),
       {kSps, kPps}},
      {"an IDR alone before any set passes unchanged", {}, annex_b({idr}), annex_b({idr}), {}},
      {"an IDR with only a new SPS gets it and the stored PPS", {kSps, kPps}, annex_b({kNewSps, idr}),
       annex_b({kNewSps, kPps, idr}), {kNewSps, kPps}},
      {"other units keep their order after the sets", {kSps, kPps}, annex_b({sei, idr, idr}),
       annex_b({kSps, kPps, sei, idr, idr}), {kSps, kPps}},
      {"a P picture passes unchanged", {kSps, kPps}, annex_b({p_slice}, false), annex_b({p_slice}, false),
       {kSps, kPps}},
      {"sets without a picture are stored", {}, annex_b({kSps, kPps}), annex_b({kSps, kPps}), {kSps, kPps}},
      {"only one set stored is not enough", {kSps, {}}, annex_b({idr}), annex_b({idr}), {kSps, {}}},
  };
  for (const auto& c : cases) {
    ParameterSets stored = c.stored;
    EXPECT_EQ(package_access_unit(stored, c.access_unit), c.sent) << c.name;
    EXPECT_EQ(stored.sps, c.after.sps) << c.name;
    EXPECT_EQ(stored.pps, c.after.pps) << c.name;
  }
}

}  // namespace
}  // namespace dovra::screen
