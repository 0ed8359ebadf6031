# A test build's release source. With DOVRA_UPDATE_TEST_RELEASE on (the debug, asan and tsan presets) the
# build folder gets a minisign key pair and a certificate for 127.0.0.1 of its own, made once at configure
# time, and the updater of every program of the build trusts them and a release base on loopback instead of
# the maker's; the update tests publish releases signed with that key. DOVRA_UPDATE_TEST_BASE, _KEY and
# _CERTIFICATES can also be given by hand. A build with a test release source refuses to install.
option(DOVRA_UPDATE_TEST_RELEASE "Test builds: trust a release source made for this build folder" OFF)

# The test release server's port on 127.0.0.1, below the range the kernel hands to outgoing connections.
set(DOVRA_UPDATE_TEST_PORT 27443)

# The version of the "next release" the end-to-end test installs: the next major version after this one.
file(READ "${PROJECT_SOURCE_DIR}/app/config.hpp" config_text)
string(REGEX MATCH "kVersion = \"([0-9]+)\\." _ "${config_text}")
math(EXPR next_major "${CMAKE_MATCH_1} + 1")
set(DOVRA_UPDATE_NEXT_VERSION "${next_major}.0.0")

function(dovra_make_test_release dir)
  file(MAKE_DIRECTORY "${dir}")
  if(NOT EXISTS "${dir}/release.pub" OR NOT EXISTS "${dir}/release.key")
    find_program(DOVRA_MINISIGN minisign REQUIRED)
    execute_process(COMMAND "${DOVRA_MINISIGN}" -G -W -f -p "${dir}/release.pub" -s "${dir}/release.key"
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test release key: ${error}")
    endif()
  endif()
  if(NOT EXISTS "${dir}/tls.pem" OR NOT EXISTS "${dir}/tls.key")
    find_program(DOVRA_OPENSSL openssl REQUIRED)
    execute_process(COMMAND "${DOVRA_OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                            -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 3650
                            -keyout "${dir}/tls.key" -out "${dir}/tls.pem"
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "openssl could not make the test release certificate: ${error}")
    endif()
  endif()
  file(CHMOD "${dir}/release.key" "${dir}/tls.key" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

if(DOVRA_UPDATE_TEST_RELEASE AND NOT DOVRA_UPDATE_TEST_BASE)
  set(DOVRA_UPDATE_TEST_DIR "${PROJECT_BINARY_DIR}/update-test-release")
  dovra_make_test_release("${DOVRA_UPDATE_TEST_DIR}")
  execute_process(COMMAND base64 -w0 "${DOVRA_UPDATE_TEST_DIR}/release.pub" OUTPUT_VARIABLE key_base64
                  COMMAND_ERROR_IS_FATAL ANY)
  # Normal variables: they stand in for the empty cache values in this configuration only.
  set(DOVRA_UPDATE_TEST_BASE "https://127.0.0.1:${DOVRA_UPDATE_TEST_PORT}/releases/download/")
  set(DOVRA_UPDATE_TEST_KEY "${key_base64}")
  set(DOVRA_UPDATE_TEST_CERTIFICATES "${DOVRA_UPDATE_TEST_DIR}/tls.pem")
endif()
