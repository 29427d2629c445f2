# Helpers that keep each component's CMakeLists to a few lines:
#
#   pellumbrix_component(nostr DEPS platform LIBS OpenSSL::Crypto)
#       one static library `pbx_nostr` from every source under src/nostr/
#   pellumbrix_tests(nostr DEPS nostr)
#       one GoogleTest executable `test_nostr` from every source under tests/nostr/
#
# DEPS name other components; LIBS name imported or system libraries.

function(pellumbrix_global_settings)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM} PARENT_SCOPE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM} PARENT_SCOPE)
  endif()
  add_compile_options(-Wall -Wextra)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-O0 -g)
  endif()
  if(PELLUMBRIX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(PELLUMBRIX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "fuzz targets need clang: configure with CXX=clang++-16 CC=clang-16")
    endif()
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
      message(FATAL_ERROR "fuzz targets need clang 16 or later (std::expected with libstdc++ 12)")
    endif()
    # Clang 16 implements what libstdc++'s <expected> needs but still announces the
    # older concepts level, so the header would hide std::expected.
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
  # The bfd linker is slow on large debug builds; gold is part of binutils.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=gold" PELLUMBRIX_HAVE_GOLD)
  if(PELLUMBRIX_HAVE_GOLD AND NOT PELLUMBRIX_FUZZ)
    add_link_options(-fuse-ld=gold)
  endif()
endfunction()

macro(pellumbrix_find_dependencies)
  find_package(Threads REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(fmt REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  find_package(PkgConfig REQUIRED)
  find_package(SQLite3 REQUIRED)
  pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
  if(PELLUMBRIX_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(PELLUMBRIX_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endmacro()

# Adds every immediate sub-folder of DIR that has a CMakeLists.txt. Components may
# name each other in any order: target names resolve when the build is generated.
function(pellumbrix_add_subdirectories DIR)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${DIR}
       ${PROJECT_SOURCE_DIR}/${DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${DIR}/${child})
    endif()
  endforeach()
endfunction()

# Every target shares one precompiled header (nlohmann/json and the standard headers
# the code base leans on), compiled once in cmake/pch.
function(pellumbrix_use_pch TARGET)
  target_precompile_headers(${TARGET} REUSE_FROM pbx_pch)
endfunction()

function(pellumbrix_component NAME)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(pbx_${NAME} STATIC ${sources})
  target_include_directories(pbx_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(pbx_${NAME} PUBLIC pbx_${dep})
  endforeach()
  target_link_libraries(pbx_${NAME} PUBLIC ${ARG_LIBS} nlohmann_json::nlohmann_json fmt::fmt)
  pellumbrix_use_pch(pbx_${NAME})
  set_property(GLOBAL APPEND PROPERTY PELLUMBRIX_COMPONENTS pbx_${NAME})
endfunction()

function(pellumbrix_tests NAME)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${NAME} ${sources})
  target_link_libraries(test_${NAME} PRIVATE pbx_${NAME} pbx_test_support GTest::gmock_main)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(test_${NAME} PRIVATE pbx_${dep})
  endforeach()
  target_link_libraries(test_${NAME} PRIVATE ${ARG_LIBS})
  pellumbrix_use_pch(test_${NAME})
  gtest_discover_tests(test_${NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES TIMEOUT 300)
endfunction()
