// bench_encode: encodes the fixed benchmark clip with the capture's H.264 encoder and prints, per setting,
// the processor and wall time per picture, the bitrate reached and the quality a viewer sees (luma SSIM
// and PSNR after OpenH264's decoder). It also scores a stream made elsewhere from the same clip, so that
// bench/encode-vs-x264 can print libx264's figures beside ours.
//
//   bench_encode --write-clip FILE          the clip, raw NV12 1920 x 1080 at 30 pictures/s
//   bench_encode --clip FILE [--settings before,chosen] [--try KEY=VALUE,...] [--bitrate BPS]
//                [--per-second] [--paced] [--apart]
//   bench_encode --clip FILE --score STREAM --name NAME --cpu-ms MS --wall-ms MS
//   bench_encode --header
//
// --try changes the capture's settings by keys screen, complexity, timestamps, skip, aq, bgd, scd,
// threads, slices and deblock (see tried_settings); --per-second adds each second's kbit/s and skipped pictures;
// --paced encodes an unchanged picture only once a second, as the capture thread does.
//
// The settings encode the clip together, each picture by one after the other, so that a shared machine's
// changing load weighs on all alike; but each then finds the processor's caches filled by the others.
// --apart encodes the whole clip with one setting after the other instead, as the capture's one encoder
// does: for comparing with a program that ran on its own.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clip.hpp"
#include "score.hpp"
#include "screen/encoder.hpp"

namespace {

using namespace dovra;
using namespace dovra::bench;
using screen::Bytes;
using screen::EncoderSettings;

constexpr std::size_t kPictureBytes = static_cast<std::size_t>(kClipWidth) * kClipHeight * 3 / 2;

struct Options {
  std::string write_clip, clip, score, name;
  std::vector<std::string> settings{"before", "chosen"};
  std::vector<std::string> tries;
  std::uint32_t bitrate = 4'000'000;
  double cpu_ms = 0, wall_ms = 0;
  bool header = false;
  bool per_second = false;
  bool paced = false;
  bool apart = false;
};

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, by);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--header") {
      o.header = true;
    } else if (arg == "--per-second") {
      o.per_second = true;
    } else if (arg == "--paced") {
      o.paced = true;
    } else if (arg == "--apart") {
      o.apart = true;
    } else if (!more) {
      return std::nullopt;
    } else if (arg == "--write-clip") {
      o.write_clip = argv[++i];
    } else if (arg == "--clip") {
      o.clip = argv[++i];
    } else if (arg == "--settings") {
      o.settings = split(argv[++i], ',');
    } else if (arg == "--try") {
      o.tries.push_back(argv[++i]);
    } else if (arg == "--bitrate") {
      o.bitrate = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--score") {
      o.score = argv[++i];
    } else if (arg == "--name") {
      o.name = argv[++i];
    } else if (arg == "--cpu-ms") {
      o.cpu_ms = std::atof(argv[++i]);
    } else if (arg == "--wall-ms") {
      o.wall_ms = std::atof(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  if (o.header || !o.write_clip.empty()) return o;
  if (o.clip.empty() || (!o.score.empty() && o.name.empty())) return std::nullopt;
  return o;
}

// The encoder as it was before the settings were chosen with this benchmark.
EncoderSettings before_settings() {
  EncoderSettings s;
  s.screen_content = true;
  s.complexity = 0;
  s.rate_control = screen::RateControl::per_picture;
  s.library_frame_skip = true;
  s.adaptive_quantisation = true;
  s.background_detection = true;
  s.scene_change_detection = true;
  s.threads = 1;
  s.slices = 1;
  s.deblocking = true;
  return s;
}

std::optional<EncoderSettings> named_settings(const std::string& name) {
  if (name == "before") return before_settings();
  if (name == "chosen") return EncoderSettings{};
  return std::nullopt;
}

// The capture's settings changed by "key=value" pairs, for trying settings out.
std::optional<EncoderSettings> tried_settings(const std::string& text) {
  EncoderSettings s;
  for (const auto& pair : split(text, ',')) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = pair.substr(0, eq);
    const int v = std::atoi(pair.c_str() + eq + 1);
    if (key == "screen") s.screen_content = v != 0;
    else if (key == "complexity") s.complexity = v;
    else if (key == "timestamps") s.rate_control = v != 0 ? screen::RateControl::by_time_stamp : screen::RateControl::per_picture;
    else if (key == "skip") s.library_frame_skip = v != 0;
    else if (key == "aq") s.adaptive_quantisation = v != 0;
    else if (key == "bgd") s.background_detection = v != 0;
    else if (key == "scd") s.scene_change_detection = v != 0;
    else if (key == "threads") s.threads = v;
    else if (key == "slices") s.slices = v;
    else if (key == "deblock") s.deblocking = v != 0;
    else return std::nullopt;
  }
  return s;
}

// Reads the clip picture by picture.
class ClipReader {
 public:
  explicit ClipReader(const std::string& path) : in_(path, std::ios::binary), picture_(kPictureBytes) {}
  bool ok() const { return in_.good(); }
  std::optional<std::span<const std::uint8_t>> next() {
    if (!in_.read(reinterpret_cast<char*>(picture_.data()), static_cast<std::streamsize>(picture_.size()))) {
      return std::nullopt;
    }
    return std::span<const std::uint8_t>(picture_);
  }

 private:
  std::ifstream in_;
  Bytes picture_;
};

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Row {
  std::string name;
  double cpu_ms = 0, wall_ms = 0, wall_p95_ms = -1;  // per picture
  std::vector<std::size_t> sizes;                      // bytes of each picture's access unit, 0 when skipped
  Quality quality;
};

double kbits_per_second(std::size_t bytes, std::size_t pictures) {
  return static_cast<double>(bytes) * 8 / 1000 / (static_cast<double>(pictures) / kClipRate);
}

// The bitrate columns: the whole clip; the stretches where something moves (where the rate control has
// to hold the bitrate rather than coast); the highest over any second; the largest picture.
struct Rates {
  double kbits = 0, moving_kbits = 0, peak_kbits = 0, largest_kb = 0;
};

Rates rates(const std::vector<std::size_t>& sizes) {
  Rates r;
  std::size_t total = 0, window = 0, peak = 0, moving = 0, moving_pictures = 0, i = 0;
  for (const auto& stretch : kClipStretches) {
    const bool still = stretch.what.starts_with("still");
    for (int n = 0; n < stretch.pictures && i < sizes.size(); ++n, ++i) {
      total += sizes[i];
      window += sizes[i];
      if (i >= kClipRate) window -= sizes[i - kClipRate];
      peak = std::max(peak, window);
      if (!still) {
        moving += sizes[i];
        ++moving_pictures;
      }
      r.largest_kb = std::max(r.largest_kb, static_cast<double>(sizes[i]) / 1000);
    }
  }
  r.kbits = kbits_per_second(total, std::max<std::size_t>(i, 1));
  r.moving_kbits = kbits_per_second(moving, std::max<std::size_t>(moving_pictures, 1));
  r.peak_kbits = kbits_per_second(peak, kClipRate);
  return r;
}

void print_header() {
  std::printf("%-34s %7s %7s %8s %7s %7s %7s %7s %7s %6s %7s\n", "", "CPU", "wall", "wall p95", "", "moving",
              "peak", "largest", "", "", "");
  std::printf("%-34s %7s %7s %8s %7s %7s %7s %7s %7s %6s %7s\n", "setting", "ms/pic", "ms/pic", "ms", "kbit/s",
              "kbit/s", "1 s", "kB", "SSIM", "PSNR", "skipped");
}

void print_row(const Row& row, bool per_second) {
  char p95[16] = "-";
  if (row.wall_p95_ms >= 0) std::snprintf(p95, sizeof p95, "%.2f", row.wall_p95_ms);
  const Rates r = rates(row.sizes);
  std::printf("%-34s %7.2f %7.2f %8s %7.0f %7.0f %7.0f %7.0f %7.4f %6.2f %7d\n", row.name.c_str(), row.cpu_ms,
              row.wall_ms, p95, r.kbits, r.moving_kbits, r.peak_kbits, r.largest_kb, row.quality.ssim,
              row.quality.psnr, row.quality.skipped);
  if (per_second) {
    std::printf("  kbit/s and skipped pictures each second:");
    for (std::size_t from = 0; from < row.sizes.size(); from += kClipRate) {
      std::size_t bytes = 0;
      int skipped = 0;
      for (std::size_t i = from; i < std::min(from + kClipRate, row.sizes.size()); ++i) {
        bytes += row.sizes[i];
        skipped += row.sizes[i] == 0 ? 1 : 0;
      }
      std::printf(" %zu/%d", bytes * 8 / 1000, skipped);
    }
    std::printf("\n");
  }
  if (row.quality.undecodable > 0) std::printf("  (%d access units did not decode)\n", row.quality.undecodable);
  std::fflush(stdout);
}

std::vector<std::size_t> sizes_of(const std::vector<Bytes>& units) {
  std::vector<std::size_t> sizes;
  for (const Bytes& unit : units) sizes.push_back(unit.size());
  return sizes;
}

// Scores access units (one per clip picture, empty for a skipped one) against the clip.
std::optional<Quality> score(const std::string& clip, const std::vector<Bytes>& units) {
  ClipReader reader(clip);
  Scorer scorer(kClipWidth, kClipHeight);
  for (const Bytes& unit : units) {
    const auto picture = reader.next();
    if (!picture) return std::nullopt;
    scorer.add(*picture, unit);
  }
  return scorer.result();
}

// One setting's encoder and what it has produced and spent so far.
struct Encoding {
  std::string name;
  screen::H264Encoder encoder;
  screen::FrameQueue queue = screen::make_frame_queue();
  std::vector<Bytes> units;  // one per clip picture, empty when none was sent
  std::vector<double> walls;
  double cpu = 0;
};

// Encodes one picture with one setting; only the encoder's own call is timed.
void encode_one(Encoding& e, std::span<const std::uint8_t> picture, int t) {
  const double cpu_start = process_cpu_ms();
  const double wall_start = wall_ms();
  const auto done = screen::encode_frame(e.encoder, picture, static_cast<std::uint64_t>(t) * 1'000'000 / kClipRate,
                                         t == 0, e.queue.sink);
  e.walls.push_back(wall_ms() - wall_start);
  e.cpu += process_cpu_ms() - cpu_start;
  if (!done.ok()) std::fprintf(stderr, "bench_encode: %s: %s\n", e.name.c_str(), done.error().c_str());
  e.units.push_back(e.queue.frames.try_recv().value_or(Bytes{}));
}

std::optional<Row> row_of(const Options& o, Encoding& e) {
  screen::finish_encoder(e.encoder, e.queue.sink);
  if (e.walls.empty()) return std::nullopt;
  const auto quality = score(o.clip, e.units);
  if (!quality) return std::nullopt;
  Row row{e.name, e.cpu / static_cast<double>(e.units.size()), 0, 0, sizes_of(e.units), *quality};
  for (double w : e.walls) row.wall_ms += w / static_cast<double>(e.walls.size());
  std::sort(e.walls.begin(), e.walls.end());
  row.wall_p95_ms = e.walls[e.walls.size() * 95 / 100];
  return row;
}

// Encodes the clip as the capture thread does (a keyframe first, a time stamp per picture, every access
// unit taken from the sink) with every setting at once: each picture goes to one encoder after the other,
// starting with a different one each time, so that the load of a shared machine, which changes from one
// second to the next, weighs on every setting alike.
std::optional<std::vector<Row>> encode_clip(const Options& o,
                                            const std::vector<std::pair<std::string, EncoderSettings>>& settings) {
  std::vector<Encoding> encodings;
  for (const auto& [name, s] : settings) {
    auto encoder = screen::open_encoder(kClipWidth, kClipHeight, kClipRate, o.bitrate, s);
    if (!encoder.ok()) {
      std::fprintf(stderr, "bench_encode: %s: %s\n", name.c_str(), encoder.error().c_str());
      return std::nullopt;
    }
    Encoding& e = encodings.emplace_back();
    e.name = name;
    e.encoder = std::move(encoder).value();
  }
  ClipReader reader(o.clip);
  Bytes previous;
  int last_encoded = 0;
  for (int t = 0;; ++t) {
    const auto picture = reader.next();
    if (!picture) break;
    // Paced as the capture thread paces: an unchanged picture is encoded again only once a second.
    if (o.paced) {
      const bool same = std::equal(picture->begin(), picture->end(), previous.begin(), previous.end());
      previous.assign(picture->begin(), picture->end());
      if (same && t - last_encoded < kClipRate) {
        for (auto& e : encodings) e.units.emplace_back();
        continue;
      }
      last_encoded = t;
    }
    for (std::size_t i = 0; i < encodings.size(); ++i) {
      encode_one(encodings[(i + static_cast<std::size_t>(t)) % encodings.size()], *picture, t);
    }
  }
  std::vector<Row> rows;
  for (auto& e : encodings) {
    auto row = row_of(o, e);
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  return rows;
}

int write_clip(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  ClipPainter painter;
  for (int t = 0; t < clip_pictures(); ++t) {
    const auto picture = painter.next();
    out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
  }
  if (!out.flush()) {
    std::fprintf(stderr, "bench_encode: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

int score_stream(const Options& o) {
  std::ifstream in(o.score, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> units;
  for (const auto unit : split_access_units(stream)) units.emplace_back(unit.begin(), unit.end());
  if (units.size() != static_cast<std::size_t>(clip_pictures())) {
    std::fprintf(stderr, "bench_encode: %s holds %zu pictures, the clip %d\n", o.score.c_str(), units.size(),
                 clip_pictures());
    return 1;
  }
  const auto quality = score(o.clip, units);
  if (!quality) return 1;
  print_row({o.name, o.cpu_ms / clip_pictures(), o.wall_ms / clip_pictures(), -1, sizes_of(units), *quality},
            o.per_second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: bench_encode --write-clip FILE\n"
                 "       bench_encode --clip FILE [--settings before,chosen] [--try KEY=VALUE,...] [--bitrate BPS]\n"
                 "                    [--per-second] [--paced] [--apart]\n"
                 "       bench_encode --clip FILE --score STREAM --name NAME --cpu-ms MS --wall-ms MS\n"
                 "       bench_encode --header\n");
    return 2;
  }
  if (options->header) {
    print_header();
    return 0;
  }
  if (!options->write_clip.empty()) return write_clip(options->write_clip);
  if (!ClipReader(options->clip).ok()) {
    std::fprintf(stderr, "bench_encode: cannot read %s\n", options->clip.c_str());
    return 1;
  }
  if (!options->score.empty()) return score_stream(*options);
  // Named settings first, then the ones tried out.
  std::vector<std::pair<std::string, std::optional<EncoderSettings>>> named;
  for (const auto& name : options->settings) named.emplace_back(name, named_settings(name));
  for (const auto& text : options->tries) named.emplace_back(text, tried_settings(text));
  std::vector<std::pair<std::string, EncoderSettings>> runs;
  for (const auto& [name, settings] : named) {
    if (!settings) {
      std::fprintf(stderr, "bench_encode: no settings %s\n", name.c_str());
      return 2;
    }
    runs.emplace_back("ours, " + name, *settings);
  }
  if (options->apart) {
    for (const auto& run : runs) {
      const auto rows = encode_clip(*options, {run});
      if (!rows) return 1;
      print_row(rows->front(), options->per_second);
    }
    return 0;
  }
  const auto rows = encode_clip(*options, runs);
  if (!rows) return 1;
  for (const Row& row : *rows) print_row(row, options->per_second);
  return 0;
}
