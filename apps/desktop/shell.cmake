# The window program on GTK 3 and WebKitGTK 4.1: the shell library, the page files embedded as
# gzip streams, the program vantrope and the tests that drive it on a private Xvfb display.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
find_package(ZLIB REQUIRED)

file(GLOB shell_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/shell/*.cpp")
add_library(vx_shell STATIC ${shell_sources})
target_link_libraries(vx_shell PUBLIC vx_desktop vx_policy_server PkgConfig::WEBKIT
                      PRIVATE ZLIB::ZLIB)

# vantrope_page_table(<target> <function> <folder>): every file under <folder> compressed at
# build time and listed, by its path under the folder ("/index.html"), in a table that the
# generated function vantrope::desktop::<function>() returns.
function(vantrope_page_table target function folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${folder}"
       "${folder}/*")
  list(SORT files)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${function}")
  set(declarations "")
  set(entries "")
  foreach(file IN LISTS files)
    string(MAKE_C_IDENTIFIER "${function}_${file}" symbol)
    set(gz "${out_dir}/${file}.gz")
    set(source "${out_dir}/${symbol}.cpp")
    add_custom_command(
      OUTPUT "${source}"
      COMMAND ${CMAKE_COMMAND} -DIN=${folder}/${file} -DOUT=${gz}
              -P "${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake"
      COMMAND ${CMAKE_COMMAND} -DIN=${gz} -DOUT=${source} -DSYMBOL=${symbol}
              -P "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
      DEPENDS "${folder}/${file}" "${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake"
              "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
      VERBATIM)
    target_sources(${target} PRIVATE "${source}")
    string(APPEND declarations
           "extern const unsigned char ${symbol}[];\nextern const std::size_t ${symbol}_size;\n")
    string(APPEND entries "      {\"/${file}\", ${symbol}, ${symbol}_size},\n")
  endforeach()
  set(table "${out_dir}/table.cpp")
  file(CONFIGURE OUTPUT "${table}" CONTENT
"#include \"shell/page_files.hpp\"\n\n${declarations}
namespace vantrope::desktop {\nPageFileTable ${function}() {
  static const EmbeddedPageFile files[] = {\n${entries}  };\n  return files;\n}\n}\n")
  target_sources(${target} PRIVATE "${table}")
endfunction()

# The page; a build before the page exists shows the shell's test page instead.
set(page_folder "${CMAKE_CURRENT_SOURCE_DIR}/ui")
if(NOT EXISTS "${page_folder}/index.html")
  set(page_folder "${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/page")
endif()
add_library(vx_shell_page STATIC)
vantrope_page_table(vx_shell_page embedded_page_files "${page_folder}")
target_link_libraries(vx_shell_page PUBLIC vx_shell)
add_executable(vantrope src/main.cpp)
target_link_libraries(vantrope PRIVATE vx_shell_page)
# Beside libpdfium.so, which the page engine looks for in the executable's folder.
set_target_properties(vantrope PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
if(TARGET pdfium)
  add_dependencies(vantrope pdfium)
endif()
# A conversion that starts LibreOffice for itself puts the group guard beside the program at the
# head of its process group.
add_dependencies(vantrope vantrope-group-guard)

if(VANTROPE_BUILD_TESTS)
  # The real start-up with the test page and a hook that runs a test's steps in the web view.
  add_library(vx_shell_test_page STATIC)
  vantrope_page_table(vx_shell_test_page test_page_files
                      "${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/page")
  target_link_libraries(vx_shell_test_page PUBLIC vx_shell)
  add_executable(vx_shell_test_program tests/shell/shell_test_program.cpp
                                       tests/shell/step_runner.cpp)
  target_link_libraries(vx_shell_test_program PRIVATE vx_shell_test_page vx_shell_page vx_testing)
  set_target_properties(vx_shell_test_program PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

  # The window tests start the program, whose start-up serves the embedded policy server on its
  # fixed port 48717.
  foreach(test IN ITEMS setup_hook_test desktop_entry_test launcher_test shell_window_test)
    add_executable(vx_shell_${test} tests/shell/${test}.cpp)
    target_link_libraries(vx_shell_${test} PRIVATE vx_shell_test_page vx_testing GTest::gtest
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(vx_shell_${test} PRIVATE
      VX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VX_SHELL_PROGRAM="$<TARGET_FILE:vx_shell_test_program>"
      VX_VANTROPE_PROGRAM="$<TARGET_FILE:vantrope>")
    add_dependencies(vx_shell_${test} vx_shell_test_program vantrope)
  endforeach()
  foreach(test IN ITEMS setup_hook_test desktop_entry_test launcher_test)
    gtest_discover_tests(vx_shell_${test} DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" PROPERTIES LABELS vx_shell)
  endforeach()
  gtest_discover_tests(vx_shell_shell_window_test DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES LABELS vx_shell RESOURCE_LOCK vantrope_fixed_ports)

  # The same steps in the unchanged vantrope, through a GTK module.
  add_library(vx_shell_steps MODULE tests/shell/step_module.cpp tests/shell/step_runner.cpp)
  target_link_libraries(vx_shell_steps PRIVATE PkgConfig::WEBKIT nlohmann_json::nlohmann_json)
  # GTK loads its modules into the WebKit processes too, which carry no sanitizer run time.
  if(VANTROPE_SANITIZE OR VANTROPE_THREAD_SANITIZE)
    target_compile_options(vx_shell_steps PRIVATE -fno-sanitize=all)
    target_link_options(vx_shell_steps PRIVATE -fno-sanitize=all)
  endif()

  # The whole program on a keyring of its own: seal, view and stop access through the window.
  add_executable(vx_shell_whole_program_test tests/shell/whole_program_test.cpp)
  target_link_libraries(vx_shell_whole_program_test PRIVATE vx_testing GTest::gtest
                        nlohmann_json::nlohmann_json)
  target_compile_definitions(vx_shell_whole_program_test PRIVATE
    VX_SHELL_PROGRAM="$<TARGET_FILE:vantrope>" VX_SHELL_STEPS_MODULE="$<TARGET_FILE:vx_shell_steps>")
  add_dependencies(vx_shell_whole_program_test vantrope vx_shell_steps)
  gtest_discover_tests(vx_shell_whole_program_test DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES LABELS vx_shell RESOURCE_LOCK vantrope_fixed_ports TIMEOUT 300)

  # The program ended during an Office seal, through the real LibreOffice.
  add_executable(vx_shell_conversion_at_exit_test tests/shell/conversion_at_exit_test.cpp)
  target_link_libraries(vx_shell_conversion_at_exit_test PRIVATE vx_testing vx_doc_formats
                        GTest::gtest GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_definitions(vx_shell_conversion_at_exit_test PRIVATE
    VX_SHELL_PROGRAM="$<TARGET_FILE:vantrope>" VX_SHELL_STEPS_MODULE="$<TARGET_FILE:vx_shell_steps>")
  add_dependencies(vx_shell_conversion_at_exit_test vantrope vx_shell_steps)
  gtest_discover_tests(vx_shell_conversion_at_exit_test DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES LABELS vx_shell RESOURCE_LOCK vantrope_fixed_ports TIMEOUT 600)

  # The program ending with a view open, on two devices against the cloud server at its built-in
  # address.
  # And one program per user and data folder: a second start hands its package to the running
  # window, or runs itself when that one is ending; a killed one has its view closed by the next
  # start.
  foreach(test IN ITEMS views_at_exit_test single_instance_test)
    add_executable(vx_shell_${test} tests/shell/${test}.cpp)
    target_link_libraries(vx_shell_${test} PRIVATE vx_testing GTest::gtest
                          nlohmann_json::nlohmann_json)
    target_compile_definitions(vx_shell_${test} PRIVATE
      VX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VX_SHELL_PROGRAM="$<TARGET_FILE:vantrope>"
      VX_SHELL_STEPS_MODULE="$<TARGET_FILE:vx_shell_steps>"
      VX_CLOUD_SERVER_PROGRAM="$<TARGET_FILE:vantrope-cloud-server>"
      VX_CLOUD_URL="${VANTROPE_CLOUD_URL}")
    add_dependencies(vx_shell_${test} vantrope vx_shell_steps vantrope-cloud-server)
    gtest_discover_tests(vx_shell_${test} DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES LABELS vx_shell RESOURCE_LOCK vantrope_fixed_ports TIMEOUT 400)
  endforeach()
endif()
