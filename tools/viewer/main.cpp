// dovra-viewer: a test viewer's command line.
//   dovra-viewer connect ID CODE [--name NAME] [--unattended] [--wait SECONDS] [--resend-on-input]
// The meeting point comes from DOVRA_REMOTE_SERVER. Progress and the host's reply are JSON lines on
// standard output; exit 0 once a reply arrived, 1 with the error's text on standard error otherwise.
// --resend-on-input sends the same sealed offer again for every line read on standard input, until it
// ends, before waiting for the reply: a test's way to replay an envelope.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "connect.hpp"

namespace {

int usage() {
  std::fputs("usage: dovra-viewer connect ID CODE [--name NAME] [--unattended] [--wait SECONDS] "
             "[--resend-on-input]\n",
             stderr);
  return 2;
}

void print_line(const nlohmann::json& line) {
  std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "connect") {
    return usage();
  }
  dovra::viewer::ConnectOptions options;
  options.id = argv[2];
  options.code = argv[3];
  for (int i = 4; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      options.name = argv[++i];
    } else if (arg == "--unattended") {
      options.unattended = true;
    } else if (arg == "--wait" && i + 1 < argc) {
      options.reply_wait = std::chrono::seconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--resend-on-input") {
      options.send_again = [] {
        std::string line;
        return static_cast<bool>(std::getline(std::cin, line));
      };
    } else {
      return usage();
    }
  }
  const char* server = std::getenv("DOVRA_REMOTE_SERVER");
  if (server == nullptr || std::string_view(server).find_first_not_of(" \t\r\n") == std::string_view::npos) {
    std::fputs("dovra-viewer: set DOVRA_REMOTE_SERVER to the meeting point's address\n", stderr);
    return 1;
  }
  options.server = server;

  auto reply = dovra::viewer::connect(options, print_line);
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return 1;
  }
  print_line(*reply);
  return 0;
}
