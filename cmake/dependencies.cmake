# Third-party libraries, all from Debian packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL 7.88 REQUIRED)
# Standalone Asio is header-only: an INTERFACE target carries its include folder and the switches that
# select the standalone build.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(dovra_asio INTERFACE)
target_include_directories(dovra_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(dovra_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(dovra_asio INTERFACE Threads::Threads)
if(DOVRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
