# The 32-bit Windows DLL (the product) and the 64-bit Windows build (whose
# programs run under Wine) are built from the same sources as sub-builds of
# this tree, then checked by tests registered here.
include(ExternalProject)

# The 64-bit build runs its whole suite under wine64; the 32-bit one builds
# only the product and the programs that run it on COM ports under the
# 32-bit Wine.
set(windows_i686_build_command ${CMAKE_COMMAND} --build <BINARY_DIR>
    --target kaviros melbax_dll melbax_tool wine_e2e_tests serial_line_tests)
set(windows_x86_64_build_command ${CMAKE_COMMAND} --build <BINARY_DIR>)
# A 32-bit Wine needs a prefix of its own.
set(windows_i686_wineprefix ${CMAKE_BINARY_DIR}/wineprefix-win32)
set(windows_x86_64_wineprefix ${CMAKE_BINARY_DIR}/wineprefix)
foreach(arch i686 x86_64)
  ExternalProject_Add(windows_${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/windows-${arch}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw-${arch}.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DKAVIROS_WINDOWS_BUILDS=OFF
      -DBUILD_TESTING=ON
      -DKAVIROS_WINEPREFIX=${windows_${arch}_wineprefix}
      -G Ninja
    BUILD_COMMAND ${windows_${arch}_build_command}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
endforeach()

set(KAVIROS_WIN32_DIR ${CMAKE_BINARY_DIR}/windows-i686)
set(KAVIROS_WIN64_DIR ${CMAKE_BINARY_DIR}/windows-x86_64)

# Static checks of the driver DLLs: the one export, the imports, and on
# i686 the calling convention of KaviMain; and every record's size and
# offsets as the 32-bit compiler lays them out (records_layout.cpp, which
# the i686 build compiles too).
add_test(NAME windows_i686_record_layout
  COMMAND ${KAVIROS_MINGW_I686} -std=c++20 -fsyntax-only -Werror
          -I${PROJECT_SOURCE_DIR}/include
          ${PROJECT_SOURCE_DIR}/driver/binding/records_layout.cpp)
add_test(NAME windows_i686_dll_exports
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-dll.sh
          ${KAVIROS_WIN32_DIR}/bin/kaviros.dll i686)
add_test(NAME windows_x86_64_dll_exports
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-dll.sh
          ${KAVIROS_WIN64_DIR}/bin/kaviros.dll x86_64)
# The host of both builds: MELBAX.dll exports what the driver imports, and
# it and melbax.exe need nothing but system DLLs.
foreach(arch i686 x86_64)
  add_test(NAME windows_${arch}_host_binaries
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-host-dll.sh
            ${CMAKE_BINARY_DIR}/windows-${arch}/bin ${arch})
endforeach()

# Every test program of the 64-bit Windows build, run under Wine.
add_test(NAME windows_x86_64_suite_under_wine
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${KAVIROS_WIN64_DIR}
          --output-on-failure --timeout 300)
set_tests_properties(windows_x86_64_suite_under_wine PROPERTIES TIMEOUT 1800)

# Programs on real COM ports under both Wines: pseudo-terminals linked into
# a prefix of each architecture, whose far ends kaviros_wine_peer drives;
# Wine's processes get a library preloaded that makes those terminals look
# like serial ports (scripts/wine-port-run.sh says why). The 32-bit runs go
# through the rig's gate (cmake/wine-tests.cmake); where they are skipped,
# the test script repeats the reason before CTest's summary.
if(BUILD_TESTING AND TARGET kaviros_wine_peer)
  foreach(arch i686 x86_64)
    kaviros_add_wine_test(windows_${arch}_serial_lines_under_wine
      ARCH ${arch} COM_PORTS TIMEOUT 900
      COMMAND ${CMAKE_BINARY_DIR}/windows-${arch}/bin/serial_line_tests.exe)
    # The end-to-end suite: the host code, kaviros.dll, MELBAX.dll and
    # melbax.exe against simulated controllers.
    kaviros_add_wine_test(windows_${arch}_e2e_under_wine
      ARCH ${arch} COM_PORTS TIMEOUT 900
      COMMAND ${CMAKE_BINARY_DIR}/windows-${arch}/bin/wine_e2e_tests.exe)
  endforeach()

  # The gate itself, on stand-ins for the probes; and the registry: exactly
  # the tests that run 32-bit code are gated, and each is skipped when the
  # answer is "cannot".
  add_test(NAME windows_rig32_gate
    COMMAND ${PROJECT_SOURCE_DIR}/tests/wine/rig32_gate_test.sh
            ${PROJECT_SOURCE_DIR}/scripts/rig32.sh)
  add_test(NAME windows_rig32_registry
    COMMAND ${PROJECT_SOURCE_DIR}/tests/wine/rig32_registry_test.py
            ${CMAKE_CTEST_COMMAND} ${CMAKE_BINARY_DIR})
endif()
