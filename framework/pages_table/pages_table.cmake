# The compiled-in pages: a C++ source generated from the pages' build output
# (<build>/pages/build, made by pages/CMakeLists.txt) and added to the framework library.
# Included by framework/CMakeLists.txt before the library is defined.
set(MORVANE_PAGES_OUT ${CMAKE_BINARY_DIR}/pages/build)
set(MORVANE_PAGES_STAMP ${CMAKE_BINARY_DIR}/pages/build.stamp)
set(_pt_dir ${CMAKE_CURRENT_LIST_DIR})
set(_pt_cpp ${CMAKE_CURRENT_BINARY_DIR}/pages_table/pages_table_data.cpp)
# A small table of fixture files for the resolver's tests, made by the same generator.
set(_pt_fixture_cpp ${CMAKE_CURRENT_BINARY_DIR}/pages_table/fixture_pages.cpp)
file(GLOB_RECURSE _pt_fixture_files CONFIGURE_DEPENDS ${_pt_dir}/tests/fixture/*)

find_program(MORVANE_NODE node)
find_program(MORVANE_NPM npm)
if(MORVANE_NODE AND MORVANE_NPM AND EXISTS ${CMAKE_SOURCE_DIR}/pages/package.json)
  # pages_build (a target of pages/) runs the pages' build and touches the stamp.
  add_custom_command(
    OUTPUT ${_pt_cpp}
    COMMAND ${MORVANE_NODE} ${_pt_dir}/generate.mjs ${MORVANE_PAGES_OUT} ${_pt_cpp}
    DEPENDS ${_pt_dir}/generate.mjs ${MORVANE_PAGES_STAMP} pages_build
    COMMENT "Compressing the pages into the program"
    VERBATIM)
  add_custom_command(
    OUTPUT ${_pt_fixture_cpp}
    COMMAND ${MORVANE_NODE} ${_pt_dir}/generate.mjs ${_pt_dir}/tests/fixture ${_pt_fixture_cpp} fixture_pages
    DEPENDS ${_pt_dir}/generate.mjs ${_pt_fixture_files}
    COMMENT "Compressing the pages' test fixture"
    VERBATIM)
else()
  message(WARNING "node/npm not found: Morvane is built without its pages (run scripts/deps.sh)")
  file(WRITE ${_pt_cpp}
    "// No pages on this machine: the table is empty.\n"
    "#include \"framework/pages_table/pages.hpp\"\n"
    "namespace framework::pages {\n"
    "const PageTable& compiled_pages() {\n"
    "  static constexpr PageTable table{nullptr, 0, nullptr, 0, nullptr, 0};\n"
    "  return table;\n"
    "}\n"
    "}  // namespace framework::pages\n")
  # Without the generator the resolver's tests see an empty fixture table and skip.
  file(WRITE ${_pt_fixture_cpp}
    "#include \"framework/pages_table/pages.hpp\"\n"
    "namespace framework::pages {\n"
    "const PageTable& fixture_pages() {\n"
    "  static constexpr PageTable table{nullptr, 0, nullptr, 0, nullptr, 0};\n"
    "  return table;\n"
    "}\n"
    "}  // namespace framework::pages\n")
endif()
list(APPEND fw_generated_srcs ${_pt_cpp})
if(fw_tests)
  list(APPEND fw_tests ${_pt_fixture_cpp})
endif()
