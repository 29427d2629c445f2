# The evidence guests: the C++ sources under src/plugin/guests (the guest kit in pdk/,
# and repo_map/, code_search/ and test_report/) compiled to core WebAssembly
# modules (wasm32-wasi, reactor, no exceptions, no RTTI) with clang 16, wasm-ld and
# Debian's wasi-libc and libc++ for wasm32, whatever compiler builds the program.
# The modules are then written, with their digests and sizes, into the program text
# of the evidence guests, a generated source of the quorb_delegate component.
#
#   pellumbrix_evidence_guests(TARGET pbx_quorb_delegate)

find_program(PELLUMBRIX_WASM_CXX NAMES clang++-16 REQUIRED)
find_program(PELLUMBRIX_BASE64 NAMES base64 REQUIRED)
set(PELLUMBRIX_WASM_LIBCXX /usr/lib/llvm-16/include/wasm32-wasi/c++/v1)
if(NOT EXISTS ${PELLUMBRIX_WASM_LIBCXX})
  message(FATAL_ERROR "no libc++ for wasm32 at ${PELLUMBRIX_WASM_LIBCXX}: run scripts/setup (libc++-16-dev-wasm32)")
endif()

function(pellumbrix_evidence_guests)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  set(src ${PROJECT_SOURCE_DIR}/src/plugin/guests)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/guests)
  file(MAKE_DIRECTORY ${out})
  # Compiled with optimisation, linked without: at link time the clang driver would
  # run any wasm-opt on the search path with features of its own choosing. Bulk
  # memory: the kit's memcpy, memmove and memset are its copy and fill instructions.
  set(compile --target=wasm32-wasi --sysroot=/usr -isystem ${PELLUMBRIX_WASM_LIBCXX} -std=c++20 -O2
      -mbulk-memory -fno-exceptions -fno-rtti -Wall -Wextra)
  # The data from 1 MiB up: the memory below it holds the tables the guests read at
  # fixed addresses (pdk.h).
  set(link --target=wasm32-wasi --sysroot=/usr -mexec-model=reactor -Wl,--no-entry -Wl,--strip-all
      -Wl,-z,stack-size=1048576 -Wl,--global-base=1048576)
  set(kit_sources ${src}/pdk/pdk.cpp)
  set(kit_headers ${src}/pdk/pdk.h)
  set(modules)
  foreach(guest repo_map code_search test_report)
    set(guest_source ${src}/${guest}/${guest}.cpp)
    add_custom_command(
      OUTPUT ${out}/${guest}_kit.o
      COMMAND ${PELLUMBRIX_WASM_CXX} ${compile} -c ${kit_sources} -o ${out}/${guest}_kit.o
      DEPENDS ${kit_sources} ${kit_headers}
      COMMENT "Compiling the guest kit for ${guest}")
    add_custom_command(
      OUTPUT ${out}/${guest}.o
      COMMAND ${PELLUMBRIX_WASM_CXX} ${compile} -c ${guest_source} -o ${out}/${guest}.o
      DEPENDS ${guest_source} ${kit_headers}
      COMMENT "Compiling the ${guest} guest")
    add_custom_command(
      OUTPUT ${out}/${guest}.wasm
      COMMAND ${PELLUMBRIX_WASM_CXX} ${link} -o ${out}/${guest}.wasm ${out}/${guest}.o ${out}/${guest}_kit.o
      DEPENDS ${out}/${guest}.o ${out}/${guest}_kit.o
      COMMENT "Linking the ${guest} guest module")
    list(APPEND modules ${out}/${guest}.wasm)
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/guests_program.cpp
    COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${out} -DBASE64=${PELLUMBRIX_BASE64}
            -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/guests_program.cpp
            -P ${PROJECT_SOURCE_DIR}/cmake/guests_program.cmake
    DEPENDS ${modules} ${PROJECT_SOURCE_DIR}/cmake/guests_program.cmake
    COMMENT "Writing the evidence guests program")
  target_sources(${ARG_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/guests_program.cpp)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/guests_program.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()
