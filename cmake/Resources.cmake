# Language resource modules: every resources/<language>/*.rc is compiled by binutils' windres and the
# objects are linked into a Windows resource-only DLL, <build>/<language>/Kivrel.dll.mui, beside the
# program, where the program looks for it. scripts/build-resource-module does the work, so that the demo and
# the tests build their modules (with their own certificate authorities) the same way. The .rc files are
# UTF-8 (#pragma code_page(65001)); their texts become UTF-16 in the module.

# The script calls these by name: a missing one fails here, at configure time.
find_program(ULVO_WINDRES x86_64-w64-mingw32-windres REQUIRED)
find_program(ULVO_PE_LD x86_64-w64-mingw32-ld REQUIRED)

# ulvo_resource_module(language): the target resources_<language>, built by default.
function(ulvo_resource_module language)
  set(source ${CMAKE_SOURCE_DIR}/resources/${language})
  set(module ${CMAKE_BINARY_DIR}/${language}/Kivrel.dll.mui)
  # The scripts and every bitmap, icon and certificate they name.
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${source}/*)
  add_custom_command(OUTPUT ${module}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-resource-module ${module} ${source}/cacerts.pem ${language}
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/scripts/build-resource-module
    COMMENT "resource module ${language}/Kivrel.dll.mui" VERBATIM)
  add_custom_target(resources_${language} ALL DEPENDS ${module})
endfunction()
