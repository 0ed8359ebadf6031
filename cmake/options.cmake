# Build switches and the language level shared by every target.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

option(DOVRA_BUILD_TESTS "Build the GoogleTest suites" ON)
option(DOVRA_BUILD_TOOLS "Build the headless host, local meeting point and test viewer" ON)
option(DOVRA_BUILD_BENCH "Build the benchmarks" ON)
option(DOVRA_BUILD_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(DOVRA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(DOVRA_TSAN "Build with ThreadSanitizer" OFF)
# Off for an ordinary build, where a newer or different compiler's new warning must not stop it; the
# project's presets and CI switch it on, so every warning the project's compiler knows fails there.
option(DOVRA_WERROR "Treat the project's warnings as errors" OFF)

if(DOVRA_SANITIZE)
  # The sanitizers' instrumentation makes GCC 12 see "maybe uninitialized" members inside libstdc++ (in
  # std::function and std::optional) that the plain builds prove initialised; the debug build keeps the check.
  # The vptr check is left out: the program's instrumented copies of libstdc++'s inline templates (the
  # shared_ptr control block's release among them) stand in for the uninstrumented ones inside C++ system
  # libraries too, and there the check cannot read those libraries' hidden type information and stops the
  # program on a sound object (JavaScriptCore releasing its own VM's shared state, in the application).
  # GCC 12 also pairs Asio's coroutine-frame allocation (aligned_alloc inside its recycling allocator)
  # with the frame's operator delete once the sanitizers' inlining crosses the two, and calls them
  # mismatched; the plain builds see through it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  add_link_options(-fsanitize=address,undefined)
endif()
if(DOVRA_TSAN)
  # GCC warns that ThreadSanitizer cannot see atomic_thread_fence, which libstdc++ and Asio use; the
  # warning is about the tool's reach, not about our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
if(DOVRA_BUILD_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main. Undefined
  # behaviour aborts like a crash, so that a run which finds some fails instead of printing a warning.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# A build whose updater trusts a test release source instead of the maker's: the feed's base address, the
# Base64 minisign public key and a PEM certificate file to trust. Empty (the default) in every shipping build;
# DOVRA_UPDATE_TEST_RELEASE (update_test_release.cmake) fills them for the test presets.
set(DOVRA_UPDATE_TEST_BASE "" CACHE STRING "Updater tests only: release base address")
set(DOVRA_UPDATE_TEST_KEY "" CACHE STRING "Updater tests only: Base64 minisign public key")
set(DOVRA_UPDATE_TEST_CERTIFICATES "" CACHE STRING "Updater tests only: PEM certificates to trust")
