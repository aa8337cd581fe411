# CLI11 and nlohmann-json: header-only, from the system's packages. The
# Windows cross compilers do not search /usr/include, so each library's
# folder is linked into the build tree and only that is put on the path.
function(kaviros_header_library target header)
  if(TARGET ${target})
    return()
  endif()
  find_path(${target}_DIR ${header} PATHS /usr/include
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  get_filename_component(folder ${header} DIRECTORY)
  set(linked ${CMAKE_BINARY_DIR}/system-headers/${target})
  file(MAKE_DIRECTORY ${linked})
  if(NOT EXISTS ${linked}/${folder})
    file(CREATE_LINK ${${target}_DIR}/${folder} ${linked}/${folder} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${linked})
endfunction()

kaviros_header_library(kaviros_cli11 CLI/CLI.hpp)
kaviros_header_library(kaviros_json nlohmann/json.hpp)
