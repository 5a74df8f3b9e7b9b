# Build conventions shared by every library of the tree.

add_library(veltrani_options INTERFACE)
target_compile_options(veltrani_options INTERFACE -Wall -Wextra
  # g++ 12 pairs the sized operator delete of Asio's coroutine frames with
  # the global operator new once both are inlined, and warns on every
  # awaitable; the frame's own new and delete do match.
  -Wno-mismatched-new-delete)
target_include_directories(veltrani_options INTERFACE ${PROJECT_SOURCE_DIR}/libs)
target_link_libraries(veltrani_options INTERFACE Threads::Threads)
# Asio is used only through its coroutine support; Beast stays in libs/platform.
target_compile_definitions(veltrani_options INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(VELTRANI_SANITIZE)
  set(san -fsanitize=${VELTRANI_SANITIZE} -fno-omit-frame-pointer)
  if(VELTRANI_SANITIZE MATCHES "undefined")
    list(APPEND san -fno-sanitize-recover=undefined)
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

# veltrani_module(<target> LABEL <library> [SUBDIRS ...] [DEPS ...] [TEST_DEPS ...])
#
# One module is the folder that calls this: its *.cpp files (the tests
# excepted) make the static library <target>; its *_test.cpp files make the
# test program <target>_test, whose tests carry the ctest label <library>.
# SUBDIRS names sub-folders whose files belong to the same module (a library
# whose parts call each other both ways, like a turn loop and its assembly).
# A "testdata" folder beside the tests is passed in as VELTRANI_TESTDATA_DIR.
function(veltrani_module name)
  cmake_parse_arguments(ARG "" "LABEL" "SUBDIRS;DEPS;TEST_DEPS" ${ARGN})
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
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE veltrani_options ${ARG_DEPS})
  endif()
  if(VELTRANI_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest_main GTest::gmock)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
      target_compile_definitions(${name}_test PRIVATE
        VELTRANI_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
  endif()
endfunction()

# veltrani_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program.
function(veltrani_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE veltrani_options ${ARG_DEPS} benchmark::benchmark)
endfunction()
