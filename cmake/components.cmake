# One library per folder of src/, its sources gathered from the folder (backend subfolders are added by
# the component itself), and one GoogleTest executable per folder of tests/.
function(dovra_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE dovra_warnings)
endfunction()

# What a test that starts headless Chromium costs: the browser's start alone takes about 5 s of processor
# time across its processes (3.1 s user and 2.1 s system for one offer of tests/support/browser), so eight
# started at once on a machine already busy wait for their pages longer than their state waits allow.
# CTest counts such a test as this many of its -j slots, which keeps a run to a few browsers at a time; a
# whole session (X server, host and encoder beside the browser) counts as DOVRA_SESSION_PROCESSORS.
set(DOVRA_BROWSER_PROCESSORS 3)
set(DOVRA_SESSION_PROCESSORS 4)

# The arguments after the folder are the libraries the suite links; LABELS gives every test of the suite
# those CTest labels (a suite that loads GStreamer says "gstreamer", which the thread-checker run leaves
# out); RESOURCE_LOCK names what its tests may not share with another test at the same time; COST puts a
# suite of long tests ahead of the short ones when CTest has no times of its own yet (a fresh build, as in
# CI), so that they do not all start last and run on alone at the end; BROWSER_TESTS is a GoogleTest filter
# for the suite's tests that start a browser, which count as DOVRA_BROWSER_PROCESSORS.
function(dovra_test_suite name dir)
  cmake_parse_arguments(PARSE_ARGV 2 suite "" "COST;BROWSER_TESTS" "LABELS;RESOURCE_LOCK")
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/test_*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE dovra_warnings GTest::gtest_main ${suite_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    DOVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DOVRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties)
  if(suite_LABELS)
    list(APPEND properties LABELS "${suite_LABELS}")
  endif()
  if(suite_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${suite_RESOURCE_LOCK}")
  endif()
  if(suite_COST)
    list(APPEND properties COST "${suite_COST}")
  endif()
  if(suite_BROWSER_TESTS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${suite_BROWSER_TESTS}"
      PROPERTIES ${properties} PROCESSORS ${DOVRA_BROWSER_PROCESSORS})
    set(others TEST_FILTER "-${suite_BROWSER_TESTS}")
  endif()
  if(properties)
    list(PREPEND properties PROPERTIES)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${others} ${properties})
endfunction()
