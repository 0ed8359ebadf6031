// update_check and update_install against a release server on loopback HTTPS, with keys and signatures
// made by minisign and a certificate made by openssl that only these tests trust.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "release_fixture.hpp"
#include "update/flow.hpp"
#include "update/signed_release.hpp"

namespace dovra::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The rule that only a verified package is installed is held by the types: a staged package cannot be
// installed, nor turned into a verified one by hand.
template <class Package>
concept Installable = requires(const Updater& updater, Package package) { updater.install(std::move(package)); };
// If these compile-time checks fail, the build breaks, before any test runs, whenever the types
// allow a package to skip verification.
template <class Package>
concept InstallsItself = requires(Package& package, const fs::path& program) { package.install_over(program); };
static_assert(Installable<VerifiedPackage> && !Installable<StagedPackage>);
static_assert(!InstallsItself<StagedPackage>);
// A verified package cannot be put together from a staged package and a signed release by a
// caller, so verification stays the only way to make one.
static_assert(!std::is_constructible_v<VerifiedPackage, StagedPackage, SignedRelease>);
// A move-only package can be handed to install once, and no copy of it stays behind.
static_assert(std::is_move_constructible_v<VerifiedPackage> && !std::is_copy_constructible_v<VerifiedPackage>);

// update_error_text gives this text for any error that contains "signature". The tests compare
// install results with it.
const std::string kSignatureText = "The update's signature is not valid, so it was not installed.";
// The restart port returns this, so an install result equal to it shows that the flow reached the
// restart.
const std::string kRestarted = "restarted (test)";

class UpdateFlow : public ::testing::Test {
 protected:
  // The ASSERT stops the test when the loopback server failed to start. The 9.0.0 release folder
  // is created so that package_path() has a parent to write into. source_ starts at the server's
  // "/releases/download/" base, and some tests change source_.base later.
  void SetUp() override {
    ASSERT_TRUE(release_.server->ok()) << "the release server did not start";
    fs::create_directories(scratch().path() / "www/releases/download/dovra-remote-v9.0.0");
    origin_ = release_.server->origin();
    source_ = release_.source("/releases/download/");
  }

  const ScratchFolder& scratch() const { return release_.scratch; }
  // Every test serves its package from this one path, whatever version its feed names.
  fs::path package_path() const { return scratch().path() / "www/releases/download/dovra-remote-v9.0.0/dovra-remote"; }

  // Publishes `package` as release `version`, signed with `signature` (by default a good one).
  void publish(const std::string& version, const std::string& package, std::optional<std::string> signature = {},
               std::optional<std::string> url = {}) {
    // The package is written before signing because sign reads the file from disk.
    write_text(package_path(), package);
    // By default the signature is prehashed and its trusted comment names `version`. A given
    // signature replaces it, which lets a test publish a signature made for other bytes or another
    // release.
    const auto text = signature ? *signature : sign(key_, package_path(), SignatureForm::Prehashed, version);
    // The feed goes to base + "dovra-remote/latest.json", where feed_url() points. Unless
    // overridden, the URL is the trusted address of the 9.0.0 package, even when the feed offers
    // another version.
    write_feed(scratch().path() / "www/releases/download/dovra-remote/latest.json", version,
               url ? *url : source_.download_prefix() + "9.0.0/dovra-remote", text, kPlatform);
  }

  // Each call builds fresh ports that read the fixture's fields at the moment they run.
  // build_updater counts how often it is called, always names the running version 1.0.0, and reads
  // source_ anew each time. restart records the program and returns kRestarted instead of
  // restarting anything.
  UpdatePorts ports() {
    UpdatePorts ports;
    ports.session_active = [this] { return session_active_; };
    ports.build_updater = [this] {
      ++updaters_built_;
      return Updater::build(source_, "1.0.0", program_);
    };
    ports.emit_progress = [this](const UpdateProgress& progress) { events_.push_back(progress); };
    ports.restart = [this](const fs::path& program) {
      restarted_with_ = program;
      return kRestarted;
    };
    return ports;
  }

  // Whether the program folder still holds exactly the old program.
  void expect_untouched() const {
    // The program must still hold its old content, and its folder must hold exactly one entry, so
    // a staged or temporary file left beside the program also fails.
    EXPECT_EQ(read_text(program_), "old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1)
        << "a staged file was left beside the program";
  }

  // release_ must come first, because key_ and program_ are references into it and members are set
  // up in declaration order.
  LocalRelease release_;
  const KeyPair& key_ = release_.key;
  const fs::path& program_ = release_.program;
  std::string origin_;
  ReleaseSource source_;
  // It stays false unless a test turns it on, so installs go ahead.
  bool session_active_ = false;
  int updaters_built_ = 0;
  std::vector<UpdateProgress> events_;
  std::optional<fs::path> restarted_with_;
};

// The offer is a Result that holds an optional: success means the feed was read, and a value means
// a newer release is on offer. The notes "Better." come from the feed that write_feed writes.
TEST_F(UpdateFlow, AGoodPackageIsOfferedInstalledAndRestarted) {
  publish("9.0.0", "new program");
  const auto offer = update_check(ports());
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "9.0.0");
  EXPECT_EQ((*offer)->notes, "Better.");

  // The asked version must equal the one the feed offers now.
  EXPECT_EQ(update_install(ports(), "9.0.0"), kRestarted);
  EXPECT_EQ(read_text(program_), "new program");
  EXPECT_EQ(restarted_with_, program_);
  struct stat info {};
  ASSERT_EQ(::stat(program_.c_str(), &info), 0);
  // Only the permission bits are compared: the installed program must be 0755.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);
  ASSERT_FALSE(events_.empty());
  // The first progress event announces 11 bytes, the length of "new program".
  EXPECT_EQ(events_.front().total, std::optional<std::uint64_t>(11));
}

// Each case first signs the good package, then may publish other bytes, so the signature and the
// served file disagree.
TEST_F(UpdateFlow, ABadSignatureIsRefusedAndLeavesTheProgramAlone) {
  const auto other = make_key(scratch().path(), "other");
  const struct {
    const char* what;
    std::function<std::string()> signature;  // made after the good package is in place
    std::string served;                      // what the server then holds instead, when not empty
  } cases[] = {
      {"flipped byte", [&] { return sign(key_, package_path()); }, "new prograM"},
      {"another key", [&] { return sign(other, package_path()); }, ""},
      {"changed trusted comment",
       [&] {
         auto text = sign(key_, package_path());
         // 13 is the length of "version:9.0.0". Rewriting it after signing breaks the global
         // signature over the trusted comment.
         return text.replace(text.find("version:9.0.0"), 13, "version:9.9.9");
       },
       ""},
      {"truncated signature", [&] { return sign(key_, package_path()).substr(0, 150); }, ""},
      {"legacy signature of a changed file", [&] { return sign(key_, package_path(), SignatureForm::Legacy); },
       "new program, changed"},
  };
  for (const auto& c : cases) {
    write_text(package_path(), "new program");
    const auto signature = c.signature();
    publish("9.0.0", c.served.empty() ? "new program" : c.served, signature);
    // Every tampering reaches the user as the same signature text, whatever the verifier said.
    EXPECT_EQ(update_install(ports(), "9.0.0"), kSignatureText) << c.what;
    expect_untouched();
    EXPECT_FALSE(restarted_with_);
  }
}

TEST_F(UpdateFlow, OnlyAPackageSignedAsTheOfferedNewerReleaseIsInstalled) {
  // The feed offers 99.0.0 to the running 1.0.0 and points at a package signed with the release key; what
  // its signature's trusted comment names decides.
  const struct {
    const char* what;
    std::function<std::string()> signature;
    std::string result;
  } cases[] = {
      {"the offered release", [&] { return sign(key_, package_path(), SignatureForm::Prehashed, "99.0.0"); },
       kRestarted},
      {"an older release offered as 99.0.0", [&] { return sign(key_, package_path()); }, kOtherVersionText},
      {"another build of the offered version",
       [&] { return sign(key_, package_path(), SignatureForm::Prehashed, "99.0.0+2"); }, kOtherVersionText},
      {"another file of the offered release",
       [&] { return sign_with_comment(key_, package_path(), release_comment("99.0.0", "dovra-remote-aarch64")); },
       kOtherFileText},
      {"the running version", [&] { return sign(key_, package_path(), SignatureForm::Prehashed, "1.0.0"); },
       kNotNewerText},
      {"a version older than the running one",
       [&] { return sign(key_, package_path(), SignatureForm::Prehashed, "0.9.0"); }, kNotNewerText},
      {"an older release's comment changed after signing",
       [&] {
         auto text = sign(key_, package_path());
         // Changing the version after signing makes the comment fail its global signature, so the
         // result is the signature text, not a version check.
         return text.replace(text.find("version:9.0.0"), 13, "version:99.0.0");
       },
       kSignatureText},
      {"minisign's own comment, which names no version",
       [&] { return sign_with_comment(key_, package_path(), "timestamp:1700000000\tfile:dovra-remote\thashed"); },
       kSignatureText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The program is reset on each pass, because the accepting case replaces it.
    write_text(program_, "old program");
    restarted_with_.reset();
    write_text(package_path(), "new program");
    publish("99.0.0", "new program", c.signature());
    // The server's request log only grows, so counting from here isolates this install's requests.
    const auto asked_before = release_.server->requests().size();

    EXPECT_EQ(update_install(ports(), "99.0.0"), c.result);
    const auto asked = release_.server->requests().size() - asked_before;
    if (c.result == kRestarted) {
      EXPECT_EQ(read_text(program_), "new program");
      // The feed and then the package: two requests.
      EXPECT_EQ(asked, 2u) << "the feed and the package";
    } else {
      expect_untouched();
      EXPECT_FALSE(restarted_with_);
      // Every refusal here, including the broken comment, comes before the package is requested.
      // So the signature's comment is checked and matched against the offer before any download.
      EXPECT_EQ(asked, 1u) << "only the feed: a package that cannot be installed is not fetched";
    }
  }
}

// Each refusal here stops the install before anything is downloaded.
TEST_F(UpdateFlow, RefusalsBeforeTheDownload) {
  publish("9.0.0", "new program");
  session_active_ = true;
  EXPECT_EQ(update_install(ports(), "9.0.0"), "End the session first.");
  // The session check comes before the updater is built, so no feed is fetched at all.
  EXPECT_EQ(updaters_built_, 0) << "no feed may be fetched during a session";
  session_active_ = false;

  // The feed offers 9.0.0, so asking for 8.0.0 is refused as a stale offer.
  EXPECT_EQ(update_install(ports(), "8.0.0"), "A different version is offered now. Check again.");

  // "other-v9.0.0" lies outside the download prefix.
  publish("9.0.0", "new program", std::nullopt, origin_ + "/releases/download/other-v9.0.0/dovra-remote");
  EXPECT_EQ(update_install(ports(), "9.0.0"),
            "The update points to an unexpected download address, so it was not installed.");

  // A release equal to the running 1.0.0 is refused by install and reported as no offer by check.
  publish("1.0.0", "same program");
  EXPECT_EQ(update_install(ports(), "1.0.0"), "This is already the latest version.");
  const auto offer = update_check(ports());
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_FALSE(offer->has_value());
  expect_untouched();
  // None of these refusals downloaded anything, so no progress was ever reported.
  EXPECT_TRUE(events_.empty());
}

TEST_F(UpdateFlow, DownloadAndFolderFailuresAreWorded) {
  publish("9.0.0", "new program");
  // The feed stays, but the package file is gone. The server answers 404, and that status text
  // passes through update_error_text unchanged.
  fs::remove(package_path());
  EXPECT_EQ(update_install(ports(), "9.0.0"), "Download request failed with status: 404");
  expect_untouched();

  publish("9.0.0", "new program");
  // With no certificate path the system store is used, which does not know the test certificate.
  // The TLS handshake fails, and the error text starts with "SSL".
  source_.trusted_certificates.clear();  // the system's store does not know the test certificate
  EXPECT_EQ(update_check(ports()).error().find("SSL"), 0u);
  // The test certificate is restored for the install below.
  source_.trusted_certificates = (scratch().path() / "tls.pem").string();

  // Permission bits do not stop root, so this part cannot be tested as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder; the unwritable folder cannot be made";
  // The folder can be read and entered but not written, so nothing can be staged beside the
  // program.
  fs::permissions(program_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto text = update_install(ports(), "9.0.0");
  // Permissions are restored straight after the call, before any expectation, so the folder stays
  // writable for cleanup whatever the result.
  fs::permissions(program_.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(text, "The program folder " + program_.parent_path().string() +
                      " cannot be written by this user, so the update was not installed.");
  expect_untouched();
}

TEST_F(UpdateFlow, RedirectsAreFollowedAFewTimesAndOnlyToHttps) {
  // The release server answers a path with a "moved..." segment with a 302 whose page would spoil a feed
  // or a package if it were taken for one.
  const std::string feed = "dovra-remote/latest.json";
  const std::string package = "dovra-remote-v9.0.0/dovra-remote";
  const std::string not_https = "the reply was redirected to an address that is not https";
  // The loop case shows six requests to the loop path: the first and five followed redirects. The
  // sixth redirect is refused.
  const std::string too_many = "the reply was redirected more than 5 times";
  // A 200 KiB address in a Location header pushes the reply's header block past this limit.
  const std::string too_long = "the reply header block is larger than 65536 bytes";
  const std::string loop = "/releases/download/dovra-remote-v9.0.0/moved-in-a-loop/dovra-remote";
  const struct {
    const char* what;
    std::string base;       // the release address's path
    std::string download;   // the package's address after the download prefix
    std::string served;     // the package the server holds; its signature is that of "new program"
    std::string result;
    // The exact paths this install asks for, in order.
    std::vector<std::string> requests;
  } cases[] = {
      {"feed and package behind a redirect", "/moved/releases/download/", "9.0.0/dovra-remote", "new program",
       kRestarted,
       {"/moved/releases/download/" + feed, "/releases/download/" + feed, "/moved/releases/download/" + package,
        "/releases/download/" + package}},
      {"package behind a redirect, not the signed file", "/releases/download/", "9.0.0/moved/dovra-remote",
       "new program, changed", kSignatureText,
       {"/releases/download/" + feed, "/releases/download/dovra-remote-v9.0.0/moved/dovra-remote",
        "/releases/download/" + package}},
      {"feed sent to plain HTTP", "/moved-to-http/releases/download/", "9.0.0/dovra-remote", "new program",
       not_https,
       {"/moved-to-http/releases/download/" + feed}},
      {"package sent to plain HTTP", "/releases/download/", "9.0.0/moved-to-http/dovra-remote", "new program",
       not_https,
       {"/releases/download/" + feed, "/releases/download/dovra-remote-v9.0.0/moved-to-http/dovra-remote"}},
      {"package in a loop", "/releases/download/", "9.0.0/moved-in-a-loop/dovra-remote", "new program", too_many,
       {"/releases/download/" + feed, loop, loop, loop, loop, loop, loop}},
      {"feed sent to a 200 KiB address", "/moved-far/releases/download/", "9.0.0/dovra-remote", "new program",
       too_long,
       {"/moved-far/releases/download/" + feed}},
      {"package sent to a 200 KiB address", "/releases/download/", "9.0.0/moved-far/dovra-remote", "new program",
       too_long,
       {"/releases/download/" + feed, "/releases/download/dovra-remote-v9.0.0/moved-far/dovra-remote"}},
      {"a 302 that names no address", "/status/302/releases/download/", "9.0.0/dovra-remote", "new program",
       "Update feed request failed with status: 302", {"/status/302/releases/download/" + feed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(program_, "old program");
    events_.clear();
    restarted_with_.reset();
    // download_prefix() follows the base, so the trusted prefix here includes the redirect segment
    // of each case.
    source_.base = origin_ + c.base;
    write_text(package_path(), "new program");
    // The signature is of "new program", which was written just before; c.served may replace the
    // bytes after signing.
    publish("9.0.0", c.served, sign(key_, package_path()), source_.download_prefix() + c.download);
    const auto asked_before = release_.server->requests().size();

    EXPECT_EQ(update_install(ports(), "9.0.0"), c.result);
    const auto asked = release_.server->requests();
    // Only the requests made during this install are compared.
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end()),
              c.requests);
    if (c.result == kRestarted) {
      EXPECT_EQ(read_text(program_), "new program");
      const auto announced = events_.empty() ? std::nullopt : events_.front().total;
      // The announced total is 11 even after redirects, so it comes from the final reply and not
      // from a 302 page.
      EXPECT_EQ(announced, std::optional<std::uint64_t>(11)) << "the length of the file, not the page's";
    } else {
      expect_untouched();
      EXPECT_FALSE(restarted_with_);
    }
  }
}

// The "/slow" path serves the 40 KiB package without a length, so progress carries no total and is
// paced by time.
TEST_F(UpdateFlow, ProgressFromASlowServerWithoutLengthFollowsTheRule) {
  source_.base = origin_ + "/slow/releases/download/";
  publish("9.0.0", std::string(40 * 1024, 'n'));
  std::vector<ProgressGate::Clock::time_point> event_times;
  auto install_ports = ports();
  install_ports.emit_progress = [&](const UpdateProgress& progress) {
    events_.push_back(progress);
    event_times.push_back(ProgressGate::Clock::now());
  };
  EXPECT_EQ(update_install(install_ports, "9.0.0"), kRestarted);
  ASSERT_GE(events_.size(), 1u);
  // The first chunk is reported at once, and it holds at most 1 KiB.
  EXPECT_LE(events_.front().done, 1024u) << "the first chunk reports at once";
  for (std::size_t i = 0; i < events_.size(); ++i) {
    EXPECT_EQ(events_[i].total, std::nullopt);
    if (i > 0) {
      EXPECT_GT(events_[i].done, events_[i - 1].done);
      // Each later event has more bytes done than the one before and comes more than 150 ms after
      // it.
      EXPECT_GT(event_times[i] - event_times[i - 1], 150ms);
    }
  }
  // done never exceeds the 40 KiB sent.
  EXPECT_LE(events_.back().done, 40u * 1024);
}

TEST_F(UpdateFlow, AnInstallStoppedAfterItsFirstChunkInstallsNothing) {
  // Stopped after the first chunk: whether more chunks follow or the package came whole, nothing is installed.
  publish("9.0.0", std::string(256 * 1024, 'n'));
  auto install_ports = ports();
  // stopped turns true once the first progress event exists, that is, right after the first chunk
  // is reported.
  install_ports.stopped = [this] { return !events_.empty(); };
  EXPECT_EQ(update_install(install_ports, "9.0.0"), kDownloadStoppedText);
  expect_untouched();
  EXPECT_FALSE(restarted_with_);
  // Exactly one event: the stop was seen after the first chunk, and nothing more was reported.
  EXPECT_EQ(events_.size(), 1u);
}

// Chunks of 100 bytes arrive every 10 ms from 0 to 400 ms. The chunk at 0 reports done 100. A
// later report needs more than 150 ms since the last one, so the next comes at 160 ms (done 1700),
// then at 320 ms (done 3300). The next would need more than 470 ms, past the end.
TEST(ProgressGate, ChunksEveryTenMillisecondsReportEverySixteenth) {
  const ProgressGate::Clock::time_point start{};
  ProgressGate gate(start);
  std::vector<std::pair<long, std::uint64_t>> events;  // ms, done
  for (int i = 0; i <= 40; ++i) {
    const auto now = start + std::chrono::milliseconds(10 * i);
    if (auto event = gate.on_chunk(100, std::nullopt, now)) events.emplace_back(10 * i, event->done);
  }
  EXPECT_EQ(events, (std::vector<std::pair<long, std::uint64_t>>{{0, 100}, {160, 1700}, {320, 3300}}));

  // Exactly 150 ms is not more than 150 ms; one nanosecond more is.
  ProgressGate edge(start);
  // The first chunk always reports.
  ASSERT_TRUE(edge.on_chunk(1, 5, start));
  EXPECT_FALSE(edge.on_chunk(1, 5, start + 150ms));
  const auto late = edge.on_chunk(1, 5, start + 150ms + std::chrono::nanoseconds(1));
  ASSERT_TRUE(late);
  // The late event counts the unreported chunk at 150 ms too: 1 + 1 + 1 = 3. The total of 5 is
  // passed through.
  EXPECT_EQ(late->done, 3u);
  EXPECT_EQ(late->total, std::optional<std::uint64_t>(5));
}

}  // namespace
}  // namespace dovra::update
