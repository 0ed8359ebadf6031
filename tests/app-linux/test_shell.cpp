// The Linux desktop actions as the person sees them: a program opened from the application starts with
// the person's environment, without the engine switches the application set for its own web processes,
// and a file that nothing could show or open is reported as such.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "app/config.hpp"
#include "app/linux/shell.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_env.hpp"

namespace dovra::test {
namespace {

namespace fs = std::filesystem;

// The desktop actions as they are; the file dialog and the restart belong to the window toolkit.
class Shell final : public app::linux_shell::LinuxShell {
 public:
  using LinuxShell::LinuxShell;
  runtime::Task<Result<app::commands::Paths, std::string>> choose_files() override {
    co_return fail(std::string("no dialog here"));
  }
  void relaunch() override {}
};

// A stand-in for xdg-open on PATH that writes the environment it was given, then moves it into place.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("dovra-opener-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    write_opener("env > \"" + (folder_ / "env.part").string() + "\" && mv \"" + (folder_ / "env.part").string() +
                 "\" \"" + seen().string() + "\"");
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (folder_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(folder_);
  }

  fs::path seen() const { return folder_ / "env"; }

  // Replaces the opener by a script with this body; it also notes each argument it was given.
  void write_opener(const std::string& body) {
    const fs::path script = folder_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> \"" << (folder_ / "arguments").string() << "\"\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string opener_arguments() const {
    std::ifstream in(folder_ / "arguments");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  runtime::Runtime rt;

  // The environment the opener was started with, waited for up to ten seconds.
  std::map<std::string, std::string> opener_environment() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(seen()) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::map<std::string, std::string> environment;
    std::ifstream in(seen());
    for (std::string line; std::getline(in, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return environment;
  }

 private:
  fs::path folder_;
  std::string saved_path_;
};

TEST_F(FakeOpener, AnOpenedProgramKeepsThePersonsEnvironmentWithoutTheApplicationsEngineSwitches) {
  struct Case {
    const char* name;
    const char* value;
    bool passed_on;
  };
  const auto& switches = app::config::kEngineSwitches;
  const Case cases[] = {
      {switches[0].name, switches[0].value, false},  // as the application sets it
      {switches[3].name, switches[3].value, false},
      {switches[2].name, "the person's own", true},  // set by the person to something else
      {"DOVRA_TEST_UNRELATED", "kept", true},
  };
  for (const auto& each : cases) ::setenv(each.name, each.value, 1);
  char program[] = "dovra-remote";
  char* argv[] = {program, nullptr};
  Shell shell(argv);

  ASSERT_TRUE(rt.block_on(shell.open_file("/nonexistent/file.txt")));
  const auto environment = opener_environment();

  ASSERT_FALSE(environment.empty()) << "the opener did not run";
  for (const auto& each : cases) {
    const auto found = environment.find(each.name);
    EXPECT_EQ(found != environment.end(), each.passed_on) << each.name;
    if (each.passed_on && found != environment.end()) {
      EXPECT_EQ(found->second, each.value) << each.name;
    }
    ::unsetenv(each.name);
  }
}

// Without a file manager on the session bus the folder goes to the opener; an opener that finds no program
// fails at once, and that failure is the command's answer instead of a silent success.
TEST_F(FakeOpener, AnOpenerThatFailsIsReportedWithItsStatus) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");  // no file manager answers
  char program[] = "dovra-remote";
  char* argv[] = {program, nullptr};
  Shell shell(argv);
  write_opener("exit 3");
  const auto shown = rt.block_on(shell.show_file("/tmp/some folder/report.txt"));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "Nothing could show the file: xdg-open exited with status 3");
  const auto opened = rt.block_on(shell.open_file("/tmp/licences.txt"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Nothing could open the file: xdg-open exited with status 3");
  EXPECT_EQ(opener_arguments(), "/tmp/some folder\n/tmp/licences.txt\n");

  write_opener("exit 0");
  EXPECT_TRUE(rt.block_on(shell.show_file("/tmp/report.txt")));
  EXPECT_TRUE(rt.block_on(shell.open_file("/tmp/licences.txt")));
  ::setenv("PATH", "/nonexistent", 1);
  const auto missing = rt.block_on(shell.open_file("/tmp/licences.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Nothing could open the file: ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace dovra::test
