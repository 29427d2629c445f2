# Helpers that keep each component's CMakeLists to a few lines:
#
#   pellumbrix_component(nostr DEPS nostr_contracts platform LIBS OpenSSL::Crypto)
#       one static library `pbx_nostr` from every source under src/nostr/, except
#       those under a sub-folder with a CMakeLists.txt of its own (a component of
#       its own, such as src/nostr/contracts)
#   pellumbrix_tests(nostr DEPS nostr)
#       one GoogleTest executable `test_nostr` from every source under tests/nostr/
#       (EXCLUDE a.cpp leaves out a source that a shared test library compiles)
#   pellumbrix_unity_batches(test_nostr BATCH a_test.cpp BATCH b_test.cpp c_test.cpp)
#       splits a target's unity batches where they would compile too long: the
#       sources listed as given, the rest packed by their parts (below)
#
# DEPS name other components; LIBS name imported or system libraries.
#
# Unless PELLUMBRIX_PLAIN_BUILD is on, sources are compiled in unity batches of 16
# and with one of two precompiled headers: the library one (cmake/pch/pch.h) for
# components, programs, benchmarks and fuzz targets, the test one (the same plus
# GoogleTest and GoogleMock) for test executables and tests/support.

# Debug builds carry line tables alone by default: every frame of a sanitizer's
# report and of a debugger's backtrace still names its file and line, and the
# build spends a tenth less. -DPELLUMBRIX_DEBUG_INFO=-g gives a debugger the
# variables too.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(pellumbrix_default_debug_info "-gline-tables-only")
else()
  set(pellumbrix_default_debug_info "-g1")
endif()
set(PELLUMBRIX_DEBUG_INFO "${pellumbrix_default_debug_info}" CACHE STRING "Debug information of Debug builds")
set(PELLUMBRIX_SANITIZERS "address,undefined" CACHE STRING "Sanitizers of a sanitized build")
# UndefinedBehaviorSanitizer's null and alignment checks guard every member access and
# every reference bound: they were half of the code a library batch compiles to and a
# fifth of its compile time. A null dereference still stops the test under
# AddressSanitizer, with its stack, and x86-64 loads a misaligned value as it loads
# an aligned one; every other check stays.
set(PELLUMBRIX_SANITIZERS_SKIPPED "null,alignment" CACHE STRING
    "Checks of PELLUMBRIX_SANITIZERS that a sanitized build leaves out (empty: none)")

function(pellumbrix_global_settings)
  # ccache, with the sloppiness that lets it hit on sources compiled with a
  # precompiled header (which carries its defines and build time), however the
  # build is started: scripts/build, cmake --build or ninja.
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
  endif()
  if(NOT PELLUMBRIX_PLAIN_BUILD)
    set(CMAKE_UNITY_BUILD ON PARENT_SCOPE)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 16 PARENT_SCOPE)
  endif()
  add_compile_options(-Wall -Wextra)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-O0 ${PELLUMBRIX_DEBUG_INFO})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
      message(FATAL_ERROR "clang builds need clang 16 or later (std::expected with libstdc++ 12)")
    endif()
    # Clang 16 implements what libstdc++'s <expected> needs but still announces the
    # older concepts level, so the header would hide std::expected.
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)
    # A precompiled header without its build time in it, so that ccache can hit on
    # the sources that use it after a rebuild of the same tree.
    add_compile_options(-Xclang -fno-pch-timestamp)
  endif()
  if(PELLUMBRIX_SANITIZE)
    add_compile_options(-fsanitize=${PELLUMBRIX_SANITIZERS} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    if(PELLUMBRIX_SANITIZERS_SKIPPED)
      add_compile_options(-fno-sanitize=${PELLUMBRIX_SANITIZERS_SKIPPED})
    endif()
    add_link_options(-fsanitize=${PELLUMBRIX_SANITIZERS})
    # Test-build programs are not position-independent: a sanitized engine holds
    # two million relative relocations (50 MB), and resolving them took half of
    # every start of the engine and of each test process.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  endif()
  if(PELLUMBRIX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "fuzz targets need clang: configure with CXX=clang++-16 CC=clang-16")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
  # For scripts/uncalled: every function and object in a section of its own, and
  # every program linked with --gc-sections, so that a program's symbol table holds
  # only the functions that its start, its static initialisers (test registrations
  # among them) and what they reach lead to.
  if(PELLUMBRIX_UNCALLED_CHECK)
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections)
  endif()
  # mold links the large debug builds many times faster than bfd; gold (part of
  # binutils) where mold is missing.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=mold" PELLUMBRIX_HAVE_MOLD)
  check_linker_flag(CXX "-fuse-ld=gold" PELLUMBRIX_HAVE_GOLD)
  if(PELLUMBRIX_HAVE_MOLD)
    add_link_options(-fuse-ld=mold)
  elseif(PELLUMBRIX_HAVE_GOLD)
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
  find_package(ICU REQUIRED COMPONENTS uc)
  find_package(PkgConfig REQUIRED)
  find_package(SQLite3 REQUIRED)
  # The WebAssembly reader, text parser and validator under the plugin engine.
  find_package(wabt REQUIRED)
  pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
  # toml++ and RE2 as libraries of their own: toml++ as its shared library (the
  # sources that read TOML declare the parser's interface, TOML_HEADER_ONLY=0, instead
  # of compiling it), RE2 alone (its pkg-config flags would add -pthread, which the
  # precompiled headers were built without).
  find_library(PELLUMBRIX_TOMLPLUSPLUS tomlplusplus REQUIRED)
  find_library(PELLUMBRIX_RE2 re2 REQUIRED)
  pellumbrix_prefer_archives()
  if(PELLUMBRIX_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(PELLUMBRIX_BENCH)
    find_package(benchmark REQUIRED)
    # Benchmarks build their inputs with the tests' fixture builders, which check
    # with gtest's assertions.
    find_package(GTest REQUIRED)
  endif()
endmacro()

# Optimised builds (without sanitizers or fuzzing) link the C and C++ libraries that
# have static archives here into their programs: OpenSSL, SQLite, ICU (with its
# data), secp256k1 and RE2. Each shared library costs a start of the engine its
# mapping, its relocations and its symbol lookups, and together they were most of
# `pellumbrix-engine --version`. fmt and toml++, which have no archives, are
# compiled into the engine (`pellumbrix_link_for_start`). libcurl is loaded only
# when a request is sent (platform/http.cpp). PELLUMBRIX_ARCHIVES=OFF keeps the
# shared libraries.
macro(pellumbrix_prefer_archives)
  set(PELLUMBRIX_LINK_ARCHIVES OFF)
  if(PELLUMBRIX_ARCHIVES AND NOT PELLUMBRIX_SANITIZE AND NOT PELLUMBRIX_FUZZ
     AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    set(PELLUMBRIX_LINK_ARCHIVES ON)
    pellumbrix_import_archive(OpenSSL::SSL ssl)
    pellumbrix_import_archive(OpenSSL::Crypto crypto)
    pellumbrix_import_archive(SQLite::SQLite3 sqlite3)
    pellumbrix_import_archive(ICU::uc icuuc)
    # What the archives use that their shared libraries brought along.
    pellumbrix_archive_of(icudata)
    set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${PELLUMBRIX_ARCHIVE_icudata} ${CMAKE_DL_LIBS} m)
    set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads)
    set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} m Threads::Threads)
    pellumbrix_archive_of(secp256k1)
    set_target_properties(PkgConfig::SECP256K1 PROPERTIES INTERFACE_LINK_LIBRARIES ${PELLUMBRIX_ARCHIVE_secp256k1})
    pellumbrix_archive_of(re2)
    set(PELLUMBRIX_RE2 ${PELLUMBRIX_ARCHIVE_re2} Threads::Threads)
  endif()
endmacro()

function(pellumbrix_archive_of NAME)
  find_library(PELLUMBRIX_ARCHIVE_${NAME} lib${NAME}.a)
  if(NOT PELLUMBRIX_ARCHIVE_${NAME})
    message(FATAL_ERROR "no lib${NAME}.a for the optimised build: run scripts/setup, "
                        "or configure with -DPELLUMBRIX_ARCHIVES=OFF for the shared libraries")
  endif()
endfunction()

# Points the imported library TARGET, in every configuration, at lib${NAME}.a.
function(pellumbrix_import_archive TARGET NAME)
  pellumbrix_archive_of(${NAME})
  set_target_properties(${TARGET} PROPERTIES IMPORTED_LOCATION ${PELLUMBRIX_ARCHIVE_${NAME}})
  get_target_property(configurations ${TARGET} IMPORTED_CONFIGURATIONS)
  if(configurations)
    foreach(configuration IN LISTS configurations)
      set_target_properties(${TARGET} PROPERTIES IMPORTED_LOCATION_${configuration} ${PELLUMBRIX_ARCHIVE_${NAME}})
    endforeach()
  endif()
endfunction()

# The engine of an optimised build as `pellumbrix_prefer_archives` links it: fmt's
# compiled part and toml++'s parser compiled in (the shared libfmt and toml++ are
# then dropped from its dynamic section, --as-needed), and with them the C++ runtime
# (-static-libstdc++ -static-libgcc), so that a start maps the C library, libm and
# the allocator alone. It is linked by the system linker with packed relative
# relocations (DT_RELR: the dynamic linker walks a bitmap rather than a table of
# tens of thousands of entries), which mold here writes without the C library's
# version mark. After the link, its dynamic section is checked to name no other
# library.
function(pellumbrix_link_for_start TARGET)
  if(NOT PELLUMBRIX_LINK_ARCHIVES)
    return()
  endif()
  target_sources(${TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/src/pellumbrix/front_fmt.cpp
                                   ${PROJECT_SOURCE_DIR}/src/pellumbrix/toml_parser.cpp)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/pellumbrix/front_fmt.cpp
                              ${PROJECT_SOURCE_DIR}/src/pellumbrix/toml_parser.cpp
                              TARGET_DIRECTORY ${TARGET} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_options(${TARGET} PRIVATE -fuse-ld=bfd -Wl,--as-needed -Wl,-z,pack-relative-relocs
                      -static-libstdc++ -static-libgcc)
  add_custom_command(TARGET ${TARGET} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${TARGET}>
                             -P ${PROJECT_SOURCE_DIR}/cmake/check_dynamic_section.cmake
                     VERBATIM)
endfunction()

# A sanitized program that loads libcurl with its first request leaves the thread-
# local blocks made at run time out of the leak scan (see the source); elsewhere
# nothing.
function(pellumbrix_sanitizer_defaults TARGET)
  if(PELLUMBRIX_SANITIZE)
    target_sources(${TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer/dynamic_tls.cpp)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/sanitizer/dynamic_tls.cpp
                                TARGET_DIRECTORY ${TARGET} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# The optimised engine and the benchmark binary allocate through mimalloc (Debian's
# libmimalloc-dev), which takes over malloc and operator new for the whole process.
# Every JSON value the strict reader returns is a tree of small allocations, and
# glibc's allocator made building and freeing them most of a reading's time. Only
# in optimised builds without sanitizers or fuzzing (AddressSanitizer brings its own
# allocator); PELLUMBRIX_MIMALLOC=OFF keeps the system's.
function(pellumbrix_use_allocator TARGET)
  if(NOT PELLUMBRIX_MIMALLOC OR PELLUMBRIX_SANITIZE OR PELLUMBRIX_FUZZ
     OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    return()
  endif()
  find_package(mimalloc 2.0 QUIET)
  if(NOT mimalloc_FOUND)
    message(FATAL_ERROR "mimalloc (libmimalloc-dev) not found: run scripts/setup, "
                        "or configure with -DPELLUMBRIX_MIMALLOC=OFF for the system allocator")
  endif()
  # Named on the link line before the C library, so that its malloc is the one found.
  target_link_libraries(${TARGET} PRIVATE mimalloc)
  target_sources(${TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/allocator/mimalloc_arena.cpp)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/allocator/mimalloc_arena.cpp
                              TARGET_DIRECTORY ${TARGET} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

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

# Components, programs, benchmarks and fuzz targets share the library precompiled
# header (compiled once, in cmake/pch as pbx_pch); test executables and
# tests/support share the test one (pbx_test_pch). Nothing in a plain build.
function(pellumbrix_use_pch TARGET)
  if(NOT PELLUMBRIX_PLAIN_BUILD)
    target_precompile_headers(${TARGET} REUSE_FROM pbx_pch)
  endif()
endfunction()

# Test code is compiled without UndefinedBehaviorSanitizer's checks: they would cost
# the test build an eighth of its time, and they belong on the code under test, which
# keeps them (AddressSanitizer watches both).
function(pellumbrix_test_code_options TARGET)
  if(PELLUMBRIX_SANITIZE)
    target_compile_options(${TARGET} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

function(pellumbrix_use_test_pch TARGET)
  pellumbrix_test_code_options(${TARGET})
  if(NOT PELLUMBRIX_PLAIN_BUILD)
    target_precompile_headers(${TARGET} REUSE_FROM pbx_test_pch)
  endif()
endfunction()

# A target whose sources mostly include the same heavy project headers compiles them
# once, in a precompiled header of its own (the PCH argument of pellumbrix_component
# and pellumbrix_tests): the shared header's contents, and the headers named, relative
# to the project folder, instead of every batch parsing them and instantiating their
# templates again. Only for headers that most of the target's batches include: every
# source of the target then sees them. Nothing in a plain build.
function(pellumbrix_own_pch TARGET)
  if(PELLUMBRIX_PLAIN_BUILD)
    return()
  endif()
  set(headers ${PROJECT_SOURCE_DIR}/cmake/pch/pch.h)
  foreach(header IN LISTS ARGN)
    if(header MATCHES "^<")
      list(APPEND headers ${header})
    elseif(EXISTS ${PROJECT_SOURCE_DIR}/${header})
      list(APPEND headers ${PROJECT_SOURCE_DIR}/${header})
    else()
      message(FATAL_ERROR "${TARGET}: no header ${header} to precompile")
    endif()
  endforeach()
  target_precompile_headers(${TARGET} PRIVATE ${headers})
endfunction()

function(pellumbrix_component NAME)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;EXCLUDE;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  # A sub-folder with its own CMakeLists.txt is a component of its own.
  file(GLOB_RECURSE nested RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(lists IN LISTS nested)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR}/${lists} DIRECTORY)
    foreach(source IN LISTS sources)
      string(FIND "${source}" "${folder}/" at)
      if(at EQUAL 0)
        list(REMOVE_ITEM sources ${source})
      endif()
    endforeach()
  endforeach()
  add_library(pbx_${NAME} STATIC ${sources})
  target_include_directories(pbx_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(pbx_${NAME} PUBLIC pbx_${dep})
  endforeach()
  target_link_libraries(pbx_${NAME} PUBLIC ${ARG_LIBS} nlohmann_json::nlohmann_json fmt::fmt)
  if(ARG_PCH)
    pellumbrix_own_pch(pbx_${NAME} ${ARG_PCH})
  else()
    pellumbrix_use_pch(pbx_${NAME})
  endif()
  set_property(GLOBAL APPEND PROPERTY PELLUMBRIX_COMPONENTS pbx_${NAME})
endfunction()

# How much of our own source text one unity batch holds, in bytes, where its sources
# are packed by their parts (below). A batch pays its precompiled header and the
# templates its sources share (the JSON value's constructors, the variants' visits,
# GoogleTest's matchers) once, so fewer, larger batches cost less in all: at 24 KB
# most batches held one or two sources, and five of them took 21 s of processor time
# where the same sources in one batch took 13 s; a whole test build at 192 KB took 6%
# less processor time than at 96 KB. The largest batches compile in about
# 25 s on one core, against a build of over 600 s on two.
set(PELLUMBRIX_UNITY_BATCH_BYTES 192000 CACHE STRING "Bytes of source text per unity batch")

# The size of a source; a source generated by the build counts as empty.
function(pellumbrix_source_bytes SOURCE OUT)
  set(bytes 0)
  if(EXISTS ${SOURCE})
    file(SIZE ${SOURCE} bytes)
  endif()
  set(${OUT} ${bytes} PARENT_SCOPE)
endfunction()

# Splits a target's unity batches where one batch would be a translation unit that
# takes long to compile (templates instantiated by each source add up): each
# BATCH lists sources (relative to the current folder) compiled together; the
# sources not listed are packed by their parts. A part is the sources of one
# folder that share a file-name prefix (`tbench_`, `store_`, `repository/claude_sdk/`):
# parts are taken in name order, a part stays in one batch where it fits, and a
# batch closes before it would pass PELLUMBRIX_UNITY_BATCH_BYTES (or BYTES) of source or 16
# sources (a part larger than that is cut where a source would overfill a batch).
# New sources and folders so find a batch without edits here. Give the
# reason for BATCH lists next to the call.
#   pellumbrix_unity_batches(test_nostr BATCH event_test.cpp BATCH sign_test.cpp interop_test.cpp)
#   pellumbrix_unity_batches(pbx_pellumbrix_engine)    # every source packed by parts
#   pellumbrix_unity_batches(pbx_quorb_delegate BYTES 80000)   # a larger batch size
function(pellumbrix_unity_batches TARGET)
  if(PELLUMBRIX_PLAIN_BUILD)
    return()
  endif()
  set(batch -1)
  set(listed "")
  set(limit ${PELLUMBRIX_UNITY_BATCH_BYTES})
  set(limit_next OFF)
  foreach(arg IN LISTS ARGN)
    if(limit_next)
      set(limit ${arg})
      set(limit_next OFF)
    elseif(arg STREQUAL "BYTES")
      set(limit_next ON)
    elseif(arg STREQUAL "BATCH")
      math(EXPR batch "${batch} + 1")
    elseif(batch LESS 0)
      message(FATAL_ERROR "pellumbrix_unity_batches(${TARGET}): a source before the first BATCH")
    else()
      get_filename_component(source ${arg} ABSOLUTE)
      if(NOT EXISTS ${source})
        message(FATAL_ERROR "pellumbrix_unity_batches(${TARGET}): no source ${arg}")
      endif()
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP "${TARGET}_${batch}")
      list(APPEND listed ${source})
    endif()
  endforeach()
  # The rest, each as "<part>|<source>", sorted so that a part's sources lie together.
  get_target_property(sources ${TARGET} SOURCES)
  get_target_property(folder ${TARGET} SOURCE_DIR)
  set(keyed "")
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${folder})
    get_source_file_property(apart ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT source MATCHES "\\.cpp$" OR source IN_LIST listed OR apart)
      continue()
    endif()
    file(RELATIVE_PATH relative ${folder} ${source})
    get_filename_component(subfolder ${relative} DIRECTORY)
    get_filename_component(stem ${relative} NAME_WE)
    string(REGEX REPLACE "_.*" "" prefix ${stem})
    if(subfolder)
      set(prefix "${subfolder}/${prefix}")
    endif()
    list(APPEND keyed "${prefix}|${source}")
  endforeach()
  list(SORT keyed)
  # Whole parts are packed; a part larger than a batch is cut into pieces.
  set(part "")
  set(part_sources "")
  set(part_bytes 0)
  set(open_count 0)
  set(open_bytes 0)
  math(EXPR batch "${batch} + 1")
  list(APPEND keyed "|")  # ends the last part
  foreach(entry IN LISTS keyed)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} key)
    math(EXPR after "${bar} + 1")
    string(SUBSTRING "${entry}" ${after} -1 source)
    if(NOT key STREQUAL part AND part_sources)
      list(LENGTH part_sources count)
      math(EXPR pieces "(${part_bytes} + ${limit} - 1) / ${limit}")
      math(EXPR by_count "(${count} + 15) / 16")
      if(by_count GREATER pieces)
        set(pieces ${by_count})
      endif()
      math(EXPR together_count "${open_count} + ${count}")
      math(EXPR together_bytes "${open_bytes} + ${part_bytes}")
      if(open_count GREATER 0 AND (pieces GREATER 1 OR together_count GREATER 16
                                  OR together_bytes GREATER limit))
        math(EXPR batch "${batch} + 1")
        set(open_count 0)
        set(open_bytes 0)
      endif()
      if(pieces GREATER 1)
        # A source starts the next piece where it would overfill this one.
        set(filled 0)
        set(filled_count 0)
        foreach(member IN LISTS part_sources)
          pellumbrix_source_bytes(${member} bytes)
          math(EXPR after_bytes "${filled} + ${bytes}")
          if(filled_count GREATER 0 AND (after_bytes GREATER limit OR filled_count EQUAL 16))
            math(EXPR batch "${batch} + 1")
            set(filled 0)
            set(filled_count 0)
          endif()
          set_source_files_properties(${member} PROPERTIES UNITY_GROUP "${TARGET}_${batch}")
          math(EXPR filled "${filled} + ${bytes}")
          math(EXPR filled_count "${filled_count} + 1")
        endforeach()
        math(EXPR batch "${batch} + 1")
      else()
        foreach(member IN LISTS part_sources)
          set_source_files_properties(${member} PROPERTIES UNITY_GROUP "${TARGET}_${batch}")
        endforeach()
        math(EXPR open_count "${open_count} + ${count}")
        math(EXPR open_bytes "${open_bytes} + ${part_bytes}")
      endif()
      set(part_sources "")
      set(part_bytes 0)
    endif()
    set(part "${key}")
    if(source)
      pellumbrix_source_bytes(${source} bytes)
      list(APPEND part_sources ${source})
      math(EXPR part_bytes "${part_bytes} + ${bytes}")
    endif()
  endforeach()
  set_target_properties(${TARGET} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# ENGINE_TESTS names, as a GoogleTest filter, the tests that run on the real container
# engine. They wait for one of the machine's engine slots (test support's
# `engine::Slot`), so ctest gives them a longer limit that covers the wait.
function(pellumbrix_tests NAME)
  cmake_parse_arguments(ARG "" "ENGINE_TESTS" "DEPS;LIBS;EXCLUDE;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Sources built apart (children the tests run, or a file a shared test library compiles)
  # stay out of the test executable.
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_executable(test_${NAME} ${sources})
  target_link_libraries(test_${NAME} PRIVATE pbx_${NAME} pbx_test_support GTest::gmock_main)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(test_${NAME} PRIVATE pbx_${dep})
  endforeach()
  target_link_libraries(test_${NAME} PRIVATE ${ARG_LIBS})
  # A test process under LeakSanitizer loads libcurl when it starts rather than with
  # its first request: the leak scan at exit can crash reading the thread-local
  # blocks of a library loaded later ("Tracer caught signal 11"), failing a test
  # that passed. The HTTP client's loading then finds it loaded; the programs
  # themselves still load it with their first request.
  if(PELLUMBRIX_SANITIZE)
    target_link_libraries(test_${NAME} PRIVATE "-Wl,--push-state,--no-as-needed" CURL::libcurl "-Wl,--pop-state")
  endif()
  if(ARG_PCH)
    pellumbrix_test_code_options(test_${NAME})
    pellumbrix_own_pch(test_${NAME} <gtest/gtest.h> <gmock/gmock.h> tests/support/json_printing.h ${ARG_PCH})
  else()
    pellumbrix_use_test_pch(test_${NAME})
  endif()
  if(ARG_ENGINE_TESTS)
    gtest_discover_tests(test_${NAME}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      TEST_FILTER "-${ARG_ENGINE_TESTS}"
      PROPERTIES TIMEOUT 300 LABELS ${NAME})
    gtest_discover_tests(test_${NAME}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      TEST_FILTER "${ARG_ENGINE_TESTS}"
      PROPERTIES TIMEOUT 1500 LABELS ${NAME})
  else()
    gtest_discover_tests(test_${NAME}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES TIMEOUT 300 LABELS ${NAME})
  endif()
endfunction()
