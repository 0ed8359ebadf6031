# One library per folder of src/, its sources gathered from the folder (backend subfolders are added by
# the component itself), and one GoogleTest executable per folder of tests/.
function(dovra_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE dovra_warnings)
endfunction()

function(dovra_test_suite name dir)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/test_*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE dovra_warnings GTest::gtest_main ${ARGN})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    DOVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DOVRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
