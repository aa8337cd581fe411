# Windows test programs run under Wine: one function registers them all,
# in the cross builds (each test program) and in the Linux tree (the
# programs on COM ports, whose far ends and preload library only the Linux
# tree builds).

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(KAVIROS_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix")
  set(KAVIROS_WINE_PEER "" CACHE FILEPATH
      "Linux kaviros_wine_peer for the COM port tests under Wine")
  set(KAVIROS_WINE_PTY_PORT "" CACHE FILEPATH
      "Linux pty preload library of this Wine architecture")
endif()

# kaviros_add_wine_test(<name> [ARCH i686|x86_64] [COM_PORTS] [TIMEOUT <s>]
#                       COMMAND <program.exe> [<arg>...])
# Runs the program under the Wine of ARCH (by default the cross build's
# own) with a private prefix (scripts/wine-run.sh). With COM_PORTS it runs
# through scripts/wine-port-run.sh with the Linux peer and the preload
# library of ARCH: this tree's, or in a cross build those that
# KAVIROS_WINE_PEER and KAVIROS_WINE_PTY_PORT name (without them the test
# is not registered). Where this tree builds the 32-bit rig's probes, a
# 32-bit run goes through its gate (scripts/rig32.sh) and is skipped with
# the reason where this machine cannot run it.
function(kaviros_add_wine_test name)
  cmake_parse_arguments(ARG "COM_PORTS" "ARCH;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ARG_COMMAND)
    message(FATAL_ERROR "kaviros_add_wine_test(${name}): no COMMAND")
  endif()
  if(NOT ARG_ARCH)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(ARG_ARCH i686)
    else()
      set(ARG_ARCH x86_64)
    endif()
  endif()
  if(ARG_ARCH STREQUAL "i686")
    set(wine_arch win32)
    set(preload_target kaviros_wine_pty_port32)
  elseif(ARG_ARCH STREQUAL "x86_64")
    set(wine_arch win64)
    set(preload_target kaviros_wine_pty_port)
  else()
    message(FATAL_ERROR "kaviros_add_wine_test(${name}): ARCH ${ARG_ARCH}")
  endif()

  if(NOT ARG_COM_PORTS)
    set(run ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh --arch ${wine_arch}
            --prefix ${KAVIROS_WINEPREFIX})
  else()
    # The serial tests and the end-to-end run of one architecture share its
    # prefix, one at a time.
    if(TARGET kaviros_wine_peer)
      set(peer $<TARGET_FILE:kaviros_wine_peer>)
      set(preload $<TARGET_FILE:${preload_target}>)
      set(prefix ${CMAKE_BINARY_DIR}/wineprefix-serial-${wine_arch})
    elseif(KAVIROS_WINE_PEER AND KAVIROS_WINE_PTY_PORT)
      set(peer ${KAVIROS_WINE_PEER})
      set(preload ${KAVIROS_WINE_PTY_PORT})
      set(prefix ${KAVIROS_WINEPREFIX}-serial)
    else()
      return()
    endif()
    set(run ${PROJECT_SOURCE_DIR}/scripts/wine-port-run.sh
            --arch ${wine_arch} --prefix ${prefix}
            --peer ${peer} --preload ${preload})
  endif()

  set(gate)
  if(wine_arch STREQUAL "win32" AND TARGET kaviros_probe32)
    set(gate ${PROJECT_SOURCE_DIR}/scripts/rig32.sh run
        --answer ${CMAKE_BINARY_DIR}/rig32-answer.txt
        --elf32 $<TARGET_FILE:kaviros_probe32>
        --exe32 ${KAVIROS_PROBE32_EXE}
        --prefix ${CMAKE_BINARY_DIR}/wineprefix-probe-win32 --)
  endif()

  add_test(NAME ${name} COMMAND ${gate} ${run} ${ARG_COMMAND})
  if(gate)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS rig32)
  endif()
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
