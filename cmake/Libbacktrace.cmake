# libbacktrace ships with gcc: its library sits in gcc's library folder, which both gcc and clang search,
# but its header sits among gcc's private headers (intrinsics, stddef.h), which clang must not see. The
# header alone is copied into a folder of the build tree, so that either compiler finds it and nothing else.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
  OUTPUT_VARIABLE ULVO_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(libbacktrace_dir ${ULVO_LIBBACKTRACE} DIRECTORY)
find_file(ULVO_LIBBACKTRACE_HEADER backtrace.h PATHS ${libbacktrace_dir}/include NO_DEFAULT_PATH REQUIRED)
configure_file(${ULVO_LIBBACKTRACE_HEADER} ${CMAKE_BINARY_DIR}/libbacktrace/backtrace.h COPYONLY)

add_library(libbacktrace INTERFACE)
target_include_directories(libbacktrace SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/libbacktrace)
target_link_libraries(libbacktrace INTERFACE ${ULVO_LIBBACKTRACE})
