# The Windows build, cross-compiled with mingw-w64 (toolchain cmake/mingw-w64.cmake; driven by
# scripts/windows_test.sh). Included from CMakeLists.txt when WIN32. It supplies the header-only
# dependencies from the folder VELTO_WINDOWS_DEPS (include/spdlog, include/fmt and
# include/nlohmann, laid out by the script from Debian's headers: the build machine's own include
# folder cannot be put on the path, its C library headers would shadow mingw's), and chooses the
# sources: each platform seam's Windows file (<name>_win.cpp) replaces the Linux one beside it.
set(VELTO_WINDOWS_DEPS "" CACHE PATH "Folder whose include/ holds spdlog, fmt and nlohmann")
if(NOT EXISTS "${VELTO_WINDOWS_DEPS}/include/spdlog/spdlog.h")
  message(FATAL_ERROR "VELTO_WINDOWS_DEPS must name a folder with include/spdlog, include/fmt "
                      "and include/nlohmann; scripts/windows_test.sh lays one out")
endif()

add_library(spdlog::spdlog_header_only INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog_header_only PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VELTO_WINDOWS_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL;FMT_HEADER_ONLY")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VELTO_WINDOWS_DEPS}/include")

# <windows.h> without its min/max macros (they break std::min) and without the rarely used APIs.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)
# Translation units with the JSON library and the formatter exceed COFF's default section count.
add_compile_options(-Wa,-mbig-obj)

# Sources: a Windows file replaces its Linux namesake; the outputs to a descriptor and to an MQTT
# broker stay Linux-only (POSIX descriptors; no libmosquitto for mingw in Debian).
function(velto_windows_sources var)
  set(sources ${${var}})
  foreach(source IN LISTS sources)
    if(source MATCHES "^(.*)_win\\.cpp$")
      list(REMOVE_ITEM sources "${CMAKE_MATCH_1}.cpp")
    endif()
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/output/(fd_output|mqtt_output)\\.cpp$")
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# The C++ tests that mean something on Windows: the OS-free layers, plus the Windows port and
# region against a COM port on a pseudo-terminal and a second process (tests/cpp/*_win.cpp). The
# rest drive Linux device nodes, descriptors, /dev/shm or fork(), or capture the log through
# standard output (tests/cpp/test_support.hpp).
set(VELTO_WINDOWS_TESTS
    test_bounded_json test_buffer_benchmark test_driver_options test_flat_json_writer
    test_json_lines_formatter test_sensor_buffer test_sensor_message)

function(velto_windows_tests var)
  set(kept "")
  foreach(source IN LISTS ${var})
    get_filename_component(stem "${source}" NAME_WE)
    if(stem IN_LIST VELTO_WINDOWS_TESTS OR stem MATCHES "_win$")
      list(APPEND kept "${source}")
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# The test program talks to the pseudo-terminal's feeder over loopback (Winsock) and reads the
# region back through a second process, velto_region_reader. scripts/windows_test.sh runs them
# under Wine with the COM port set up; ctest can run the program too (CMAKE_CROSSCOMPILING_EMULATOR).
function(velto_windows_test_targets target)
  target_link_libraries(${target} PRIVATE ws2_32)
  target_include_directories(${target} PRIVATE tests/cpp)
  add_executable(velto_region_reader tests/cpp/windows/region_reader.cpp)
  target_link_libraries(velto_region_reader PRIVATE velto_core)
  target_compile_options(velto_region_reader PRIVATE ${VELTO_WARNINGS})
  add_dependencies(${target} velto_region_reader)
  add_test(NAME velto_tests COMMAND ${target})
endfunction()

# The module for Windows: built against a Windows CPython 3.13 laid out in VELTO_WINDOWS_PYTHON
# (include/ and libs/python313.lib; scripts/windows_module.sh unpacks a pinned one), while the
# build machine's Python (VELTO_HOST_PYTHON) only tells nanobind where its CMake files are. The
# targets and variables are the ones FindPython would give, so nanobind needs nothing else.
set(VELTO_WINDOWS_PYTHON "" CACHE PATH "A Windows CPython 3.13 with include/ and libs/")
set(VELTO_HOST_PYTHON "" CACHE FILEPATH "A Python of the build machine with nanobind installed")
macro(velto_windows_python)
  if(NOT EXISTS "${VELTO_WINDOWS_PYTHON}/libs/python313.lib" OR
     NOT EXISTS "${VELTO_WINDOWS_PYTHON}/include/Python.h")
    message(FATAL_ERROR "VELTO_WINDOWS_PYTHON must name a Windows CPython 3.13 with include/ "
                        "and libs/python313.lib; scripts/windows_module.sh unpacks one")
  endif()
  file(STRINGS "${VELTO_WINDOWS_PYTHON}/include/patchlevel.h" velto_py_version
       REGEX "^#define PY_VERSION ")
  string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" Python_VERSION "${velto_py_version}")
  set(Python_VERSION_MAJOR 3)
  set(Python_VERSION_MINOR 13)
  set(Python_EXECUTABLE "${VELTO_HOST_PYTHON}")
  # nanobind's CMake files (sources, not libraries) live in the build machine's Python, outside
  # the mingw sysroot.
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
  # The file name Windows CPython looks for: _velto_core.cp313-win_amd64.pyd (nanobind would
  # otherwise ask the build machine's Python, which names a Linux module).
  set(NB_SUFFIX ".cp313-win_amd64.pyd")
  set(NB_SUFFIX_S ".pyd")
  add_executable(Python::Interpreter IMPORTED)
  set_target_properties(Python::Interpreter PROPERTIES IMPORTED_LOCATION "${VELTO_HOST_PYTHON}")
  add_library(Python::Module INTERFACE IMPORTED)
  set_target_properties(Python::Module PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VELTO_WINDOWS_PYTHON}/include"
    INTERFACE_LINK_LIBRARIES "${VELTO_WINDOWS_PYTHON}/libs/python313.lib")
endmacro()
