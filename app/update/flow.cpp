// update_check and update_install over the update facility.
#include "update/flow.hpp"

#include "update/checks.hpp"

namespace dovra::update {

// done_ grows with every chunk, even one that sends no event. With chunks at 0, 100 and 200 ms
// after start: the first reports, because start was set one second back; the second is held, since
// 100 ms is not more than 150; the third reports all three lengths.
std::optional<UpdateProgress> ProgressGate::on_chunk(std::size_t length, std::optional<std::uint64_t> total,
                                                     Clock::time_point now) {
  done_ += length;
  if (now - last_event_ <= std::chrono::milliseconds(150)) return std::nullopt;
  last_event_ = now;
  return UpdateProgress{done_, total};
}

Result<std::optional<UpdateInfo>, std::string> update_check(const UpdatePorts& ports) {
  auto updater = ports.build_updater();
  if (!updater) return fail(update_error_text(updater.error()));
  auto release = updater->check();
  if (!release) return fail(update_error_text(release.error()));
  // An empty optional is a success with nothing offered.
  if (!*release) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(UpdateInfo{(*release)->version, (*release)->notes});
}

std::string update_install(const UpdatePorts& ports, const std::string& version) {
  // Refused before any updater is built or the feed read.
  if (ports.session_active()) return "End the session first.";
  auto updater = ports.build_updater();
  if (!updater) return update_error_text(updater.error());
  // The feed is read again instead of reusing update_check's answer, and its version must equal
  // the one the page asked for, so only the release the page showed is installed.
  auto checked = updater->check();
  if (!checked) return update_error_text(checked.error());
  if (!*checked) return "This is already the latest version.";
  const Release& release = **checked;
  if (release.version != version) return "A different version is offered now. Check again.";
  if (!is_trusted_update_url(release.url, updater->source().download_prefix())) {
    return "The update points to an unexpected download address, so it was not installed.";
  }
  if (auto vouched = updater->check_signed_release(release); !vouched) return update_error_text(vouched.error());
  updater->set_download_limit(std::chrono::seconds(900));
  ProgressGate gate(ports.now());
  auto package = updater->download(release, [&](std::size_t length, std::optional<std::uint64_t> total) {
    if (ports.stopped()) return false;
    if (auto event = gate.on_chunk(length, total, ports.now())) ports.emit_progress(*event);
    return true;
  });
  if (!package) return update_error_text(package.error());
  auto verified = updater->verify(std::move(*package), release);
  if (!verified) return update_error_text(verified.error());
  // Tested again after the verify step: a stop that comes after the last chunk is seen here,
  // before anything is installed.
  if (ports.stopped()) return kDownloadStoppedText;
  if (auto installed = updater->install(std::move(*verified)); !installed) return update_error_text(installed.error());
  // restart returns only with a failure text, which becomes this command's answer.
  return ports.restart(updater->program());
}

}  // namespace dovra::update
