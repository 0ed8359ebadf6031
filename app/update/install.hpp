// Installing on Linux: the package is the new program file. It is written beside the running program (so
// the final rename stays on one file system), checked, made executable, synced, and renamed over the
// program in one step; until that rename the installed program is untouched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync-proto/result.hpp"

namespace dovra::update {

class Updater;

// The file the running process was started from, resolved now: after an install /proc/self/exe names the
// replaced file, so a restart must use the path read before.
Result<std::filesystem::path, std::string> running_program();

// A new, private file beside the program that receives the package; it is removed unless installed.
class StagedPackage {
 public:
  // Fails with a text that names the folder when this user cannot create files in it.
  static Result<StagedPackage, std::string> create_beside(const std::filesystem::path& program);
  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  StagedPackage(const StagedPackage&) = delete;
  ~StagedPackage();

  // Appends received bytes; a short write fails.
  Result<void, std::string> write(std::string_view bytes);
  const std::filesystem::path& path() const { return path_; }

 private:
  // Only the updater installs, and only a package it verified (VerifiedPackage in updater.hpp).
  friend class Updater;
  // Makes the staged file executable, syncs it, renames it over `program` and syncs the folder.
  Result<void, std::string> install_over(const std::filesystem::path& program);

  StagedPackage(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool installed_ = false;
};

// Replaces this process with `program` run with `arguments` (this process's own when empty) and the same
// environment. Returns only on failure, with its text.
std::string restart_program(const std::filesystem::path& program, std::vector<std::string> arguments = {});

}  // namespace dovra::update
