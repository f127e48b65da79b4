# Helpers that build a library, its test binary and the benchmarks from the files found in their folders.

# Ragel grammars (*.rl) become C++ in the build tree; protobuf schemas (*.proto) become messages there too.
function(ulvo_generated_sources out folder)
  set(generated)
  file(GLOB_RECURSE grammars CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.rl)
  foreach(rl ${grammars})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${rl})
    string(REGEX REPLACE "\\.rl$" ".cpp" cpp ${CMAKE_BINARY_DIR}/generated/${rel})
    get_filename_component(dir ${cpp} DIRECTORY)
    add_custom_command(OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${RAGEL} -G2 -o ${cpp} ${rl}
      DEPENDS ${rl} COMMENT "ragel ${rel}" VERBATIM)
    list(APPEND generated ${cpp})
  endforeach()
  file(GLOB_RECURSE schemas CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.proto)
  foreach(proto ${schemas})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${proto})
    get_filename_component(reldir ${rel} DIRECTORY)
    get_filename_component(name ${rel} NAME_WE)
    set(base ${CMAKE_BINARY_DIR}/generated/${reldir}/${name})
    add_custom_command(OUTPUT ${base}.pb.cc ${base}.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
      COMMAND protobuf::protoc --cpp_out=${CMAKE_BINARY_DIR}/generated -I${CMAKE_SOURCE_DIR} ${proto}
      DEPENDS ${proto} COMMENT "protoc ${rel}" VERBATIM)
    list(APPEND generated ${base}.pb.cc)
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()

# ulvo_library(name folder dependencies...)
function(ulvo_library name folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  # A program's process entry (a main) belongs to that program, never to a library the tests link.
  list(FILTER sources EXCLUDE REGEX "/winmain/")
  ulvo_generated_sources(generated ${folder})
  if(NOT sources AND NOT generated)
    # A folder with headers only so far.
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  else()
    add_library(${name} STATIC ${sources} ${generated})
    set(scope PUBLIC)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} ${scope} ${ARGN})
endfunction()

# One test binary per library, from tests/<folder>; every test runs under CTest with a time limit, since
# a hang (a shutdown that never ends, a lost wake-up) is a fault too. Sanitizers slow the heavy tests
# several times over, so their builds allow more.
if(ULVO_SANITIZE OR ULVO_TSAN)
  set(ULVO_TEST_TIMEOUT 900)
else()
  set(ULVO_TEST_TIMEOUT 300)
endif()
function(ulvo_tests lib folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT sources OR NOT TARGET ${lib})
    return()
  endif()
  # Shared test helpers (fixtures, real peers, fake services) live in tests/support.
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(${lib}_tests ${sources} ${support})
  target_link_libraries(${lib}_tests PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${lib}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${lib}_tests PRIVATE ULVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ULVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ULVO_TEST_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

function(ulvo_benchmarks)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_link_libraries(bench_${name} PRIVATE quarnel benchmark::benchmark)
    target_compile_definitions(bench_${name} PRIVATE ULVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # The application library pulls in every library below it; a static link takes only what is used.
    target_link_libraries(bench_${name} PRIVATE kivrel)
  endforeach()
endfunction()

# One program per tests/fuzz/<target>_fuzz.cpp. Normally it replays the seeds in tests/fuzz/corpus/<target>
# as a test; with ULVO_FUZZ it is a libFuzzer program for long runs (scripts/fuzz).
function(ulvo_fuzz_targets)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${name})
    add_executable(fuzz_${name} ${src})
    target_link_libraries(fuzz_${name} PRIVATE pelvaro)
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    if(ULVO_FUZZ)
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    else()
      target_sources(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/replay.cpp)
      add_test(NAME Fuzz.${name} COMMAND fuzz_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
      set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT ${ULVO_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()
