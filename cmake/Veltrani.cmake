# Build conventions shared by every library of the tree.

add_library(veltrani_options INTERFACE)
target_compile_options(veltrani_options INTERFACE -Wall -Wextra
  # g++ 12 pairs the sized operator delete of Asio's coroutine frames with
  # the global operator new once both are inlined, and warns on every
  # awaitable; the frame's own new and delete do match.
  -Wno-mismatched-new-delete)
target_include_directories(veltrani_options INTERFACE ${PROJECT_SOURCE_DIR}/libs)
# A build prints only its progress, and CI (CI=true) builds with -Werror
# (VELTRANI_WARNINGS_AS_ERRORS), so that a new warning fails the submission
# instead of scrolling past; a developer's build only prints it, so that
# half-done work still compiles. -Werror reaches our own targets only;
# third-party code (Asio's compiled part) does not take these options. A
# warning g++ gives wrongly is turned off for the one target it hits, beside
# a comment naming the compiler's bug. The default is read at a folder's
# first configure and then kept in its cache, so the re-configure a build
# runs by itself keeps it.
if("$ENV{CI}" STREQUAL "true")
  set(werror_default ON)
else()
  set(werror_default OFF)
endif()
option(VELTRANI_WARNINGS_AS_ERRORS "Build our own targets with -Werror (on by default under CI=true)" ${werror_default})
set(VELTRANI_WERROR)
if(VELTRANI_WARNINGS_AS_ERRORS)
  set(VELTRANI_WERROR -Werror)
  target_compile_options(veltrani_options INTERFACE ${VELTRANI_WERROR})
endif()
# fmt and nlohmann are seen by every target with the same definitions
# (FMT_SHARED).
target_link_libraries(veltrani_options INTERFACE Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
  Boost::headers platform_asio)
# Some packages' flags bring -pthread (RE2, libsecret): everyone compiles with
# it, so that _REENTRANT is the same in every unit.
target_compile_options(veltrani_options INTERFACE -pthread)
# Asio is used only through its coroutine support; Beast stays in libs/platform.
# Asio's compiled part (scheduler, reactor, error categories) is built once,
# in libs/platform/asio, instead of in every unit that includes Asio; every
# target links it.
target_compile_definitions(veltrani_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION)

# veltrani_gcc_false_positive(<target> <warning>...): turns the named
# warnings (-Wno-<warning>) off for <target> alone, where g++ gives them
# wrongly; the call's comment names the compiler's bug. Clang keeps them.
function(veltrani_gcc_false_positive target)
  foreach(warning ${ARGN})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-${warning}>)
  endforeach()
endfunction()

if(VELTRANI_SANITIZE)
  set(san -fsanitize=${VELTRANI_SANITIZE} -fno-omit-frame-pointer)
  if(VELTRANI_SANITIZE MATCHES "undefined")
    list(APPEND san -fno-sanitize-recover=undefined)
    if(VELTRANI_SANITIZE MATCHES "address" AND NOT VELTRANI_FUZZ)
      # The test build leaves out the checks that instrument every memory
      # access and pointer step: they cost a third of a heavy unit's compile
      # time (the cold CI build must fit a small machine), and beside ASan
      # they add little. ASan reports a null or out-of-object access itself,
      # and x86 reads misaligned data as it is. The fuzz build keeps them.
      list(APPEND san -fno-sanitize=alignment,null,object-size,pointer-overflow)
    endif()
  endif()
  add_compile_options(${san})
  add_link_options(${san})
  if(VELTRANI_SANITIZE MATCHES "thread")
    # ThreadSanitizer does not model standalone fences (g++ warns with
    # -Wtsan), and Asio uses them around handler calls and in the reference
    # count of shared executors: a count dropped that way looks like a race.
    # Asio then falls back to its builtin-atomic count and unfenced calls,
    # which TSan follows. Set for the whole tree so that every translation
    # unit that includes Asio sees the same definitions.
    add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

if(VELTRANI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTRANI_FUZZ needs clang (make fuzz sets it)")
  endif()
  # Coverage feedback for libFuzzer in every library; the fuzz programs
  # link the fuzzer itself.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    # Clang before 19 implements what libstdc++'s <expected> asks of
    # concepts (conditionally trivial special members) without announcing
    # it, and libstdc++ then hides std::expected.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  endif()
endif()

# Unity builds: the files of a library or a test program are compiled a few
# at a time as one unit (the groups come from scripts/unity_groups.py, which
# keeps files that define the same name apart). Most of a unit's cost is the
# heavy headers and the templates they instantiate, paid once per unit; the
# sanitizer build costs well under half as much. Precompiled headers were
# tried and dropped: GCC still instantiates the header's pending templates in
# every unit that loads one, which made test units slower than without.
if(VELTRANI_FUZZ)
  option(VELTRANI_UNITY "Compile each target's files in collision-free groups" OFF)
else()
  option(VELTRANI_UNITY "Compile each target's files in collision-free groups" ON)
endif()
set(VELTRANI_UNITY_SIZE 6 CACHE STRING "Files per unity group")

# Test programs' own objects are not optimised and carry line tables only:
# sanitizer reports keep their files, lines and inlined frames, the libraries
# under test keep the build's flags, and the compiler skips most of its work.
set(VELTRANI_TEST_FLAGS $<$<CONFIG:Debug>:-O0> $<$<CONFIG:Debug>:-g1>)

# Has <target>'s files compiled in unity groups (see VELTRANI_UNITY).
function(veltrani_unity target)
  if(VELTRANI_UNITY)
    set_property(GLOBAL APPEND PROPERTY VELTRANI_UNITY_TARGETS ${target})
  endif()
endfunction()

# Computes the unity groups of every target named to veltrani_unity; called
# once, after every target exists.
function(veltrani_unity_groups)
  get_property(targets GLOBAL PROPERTY VELTRANI_UNITY_TARGETS)
  if(NOT targets)
    return()
  endif()
  set(manifest "")
  foreach(target ${targets})
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      if(source MATCHES "\\.cpp$")
        string(APPEND manifest "${target}\t${source}\n")
      endif()
    endforeach()
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/unity-groups)
  file(WRITE ${out}.txt "${manifest}")
  execute_process(
    COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/unity_groups.py ${out}.txt ${out}.cmake
      --size ${VELTRANI_UNITY_SIZE} --headers ${PROJECT_SOURCE_DIR}/libs ${PROJECT_SOURCE_DIR}/tests
    RESULT_VARIABLE failed)
  if(failed)
    message(WARNING "unity groups could not be computed; every file is compiled on its own")
    return()
  endif()
  include(${out}.cmake)
  set_target_properties(${targets} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ spares only the main file's classes from -Wsubobject-linkage. In a
  # group every .cpp is an included file, so each class or coroutine frame
  # of it that holds a type from its anonymous namespace is reported, though
  # no other unit can see that class; compiled alone, the same file is quiet.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(target ${targets})
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endforeach()
  endif()
endfunction()

# Adds every direct subfolder of <dir> that holds a CMakeLists.txt, in name
# order, and <dir> itself when it has one.
function(veltrani_add_subdirectories dir)
  set(abs ${PROJECT_SOURCE_DIR}/${dir})
  if(EXISTS ${abs}/CMakeLists.txt)
    add_subdirectory(${abs})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${abs}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# veltrani_testing(<target> <dir> DEPS ...): the test support in <dir>, built
# like the test programs that link it (their flags and precompiled header);
# an interface target when it is headers only.
function(veltrani_testing name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    # Linked only into executables, which are compiled as PIE.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
    target_compile_options(${name} PRIVATE ${VELTRANI_TEST_FLAGS})
    veltrani_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} GTest::gtest GTest::gmock)
  endif()
endfunction()

# veltrani_module(<target> LABEL <library> [TEST_FILTER <gtest filter>] [SUBDIRS ...] [DEPS ...] [TEST_DEPS ...])
#
# One module is the folder that calls this: its *.cpp files (the tests
# excepted) make the static library <target>; its *_test.cpp files make the
# test program <target>_test, whose tests carry the ctest label <library>.
# SUBDIRS names sub-folders whose files belong to the same module (a library
# whose parts call each other both ways, like a turn loop and its assembly).
# A "testdata" folder beside the tests is passed in as VELTRANI_TESTDATA_DIR.
# TEST_FILTER limits which of the program's tests ctest lists (the halves of
# a test that the program runs as its own child, for one).
#
# A "testing" folder holds the module's test support (fixtures, fakes of its
# interfaces, helpers its tests and other modules' tests share), so that the
# library holds only the library: its headers, and its *.cpp files but the
# *_main.cpp ones (helper programs a test runs, built by the module's own
# CMakeLists.txt), make <target>_testing. The module's test program links it;
# another module's test program names it in TEST_DEPS; no library links it.
function(veltrani_module name)
  cmake_parse_arguments(ARG "" "LABEL;TEST_FILTER" "SUBDIRS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "veltrani_module(${name}) needs a LABEL")
  endif()
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*_test.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC veltrani_options ${ARG_DEPS})
    veltrani_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE veltrani_options ${ARG_DEPS})
  endif()
  set(support)
  if(VELTRANI_BUILD_TESTS AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    veltrani_testing(${name}_testing ${CMAKE_CURRENT_SOURCE_DIR}/testing DEPS ${name} ${ARG_TEST_DEPS})
    set(support ${name}_testing)
  endif()
  if(VELTRANI_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${support} ${ARG_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_options(${name}_test PRIVATE ${VELTRANI_TEST_FLAGS})
    veltrani_unity(${name}_test)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
      target_compile_definitions(${name}_test PRIVATE
        VELTRANI_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    endif()
    set(filter)
    if(ARG_TEST_FILTER)
      set(filter TEST_FILTER ${ARG_TEST_FILTER})
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      ${filter}
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
  endif()
endfunction()

# The programs' allocator, veltrani_allocator, is defined in
# libs/platform/allocator/.

# veltrani_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program,
# with the programs' allocator, so that it measures what the programs run.
function(veltrani_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE veltrani_allocator veltrani_options ${ARG_DEPS} benchmark::benchmark)
endfunction()
