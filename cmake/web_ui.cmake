# The built web page inside the program: ui/ is built by Vite into the build folder, and every file of it
# becomes a compressed GResource compiled into the target. The page is rebuilt when a file of ui/ changes.
find_program(DOVRA_NPM npm REQUIRED)
find_program(DOVRA_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(dovra_embed_web_ui target)
  set(ui_dir "${PROJECT_SOURCE_DIR}/ui")
  set(dist "${CMAKE_CURRENT_BINARY_DIR}/ui-dist")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/web_resources.c")
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS "${ui_dir}/src/*")
  add_custom_command(
    OUTPUT "${source}"
    COMMAND "${DOVRA_NPM}" run --silent --no-update-notifier build -- --outDir "${dist}" --emptyOutDir --logLevel warn
    COMMAND "${CMAKE_COMMAND}" -DDIST=${dist} -DPREFIX=/com/dovrateam/dovraremote/web
            -DXML=${CMAKE_CURRENT_BINARY_DIR}/web.gresource.xml -DSOURCE=${source}
            -DCOMPILER=${DOVRA_GLIB_COMPILE_RESOURCES} -P "${PROJECT_SOURCE_DIR}/cmake/embed_web_ui.cmake"
    WORKING_DIRECTORY "${ui_dir}"
    DEPENDS ${ui_sources} "${ui_dir}/index.html" "${ui_dir}/package-lock.json" "${ui_dir}/vite.config.ts"
            "${PROJECT_SOURCE_DIR}/cmake/embed_web_ui.cmake"
    COMMENT "Building the web page and embedding it"
    VERBATIM)
  # The generated C is not ours: it builds apart, without our warning switches. Its constructor
  # registers the resources when the program loads, so the object must not be left out of the link.
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_library(${target}_web_files OBJECT "${source}")
  target_link_libraries(${target}_web_files PRIVATE PkgConfig::GIO)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_web_files>)
endfunction()
