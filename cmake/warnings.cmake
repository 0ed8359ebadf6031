# The project's own warnings; third-party headers come in as SYSTEM includes. They are errors when
# DOVRA_WERROR is on (the presets and CI).
add_library(dovra_warnings INTERFACE)
target_compile_options(dovra_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough)
if(DOVRA_WERROR)
  target_compile_options(dovra_warnings INTERFACE -Werror)
endif()
