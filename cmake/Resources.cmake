# Language resource modules: every resources/<language>/*.rc is compiled by binutils' windres and the
# objects are linked into a Windows resource-only DLL, <build>/<language>/Kivrel.dll.mui, beside the
# program, where the program looks for it. The .rc files are UTF-8 (#pragma code_page(65001)); their texts
# become UTF-16 in the module.

find_program(ULVO_WINDRES x86_64-w64-mingw32-windres REQUIRED)
find_program(ULVO_PE_LD x86_64-w64-mingw32-ld REQUIRED)

# ulvo_resource_module(language): the target resources_<language>, built by default.
function(ulvo_resource_module language)
  set(source ${CMAKE_SOURCE_DIR}/resources/${language})
  set(work ${CMAKE_BINARY_DIR}/resources/${language})
  set(module ${CMAKE_BINARY_DIR}/${language}/Kivrel.dll.mui)
  file(GLOB scripts CONFIGURE_DEPENDS ${source}/*.rc)
  # Bitmaps, icons and certificates named by the scripts.
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${source}/*)
  set(objects)
  foreach(rc ${scripts})
    get_filename_component(name ${rc} NAME_WE)
    set(object ${work}/${name}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${ULVO_WINDRES} --preprocessor=cpp --preprocessor-arg=-P -c 65001 -I ${source} -O coff
              -i ${rc} -o ${object}
      WORKING_DIRECTORY ${source}
      DEPENDS ${inputs} COMMENT "windres resources/${language}/${name}.rc" VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  # No entry point and no code: the module is only ever mapped as data.
  add_custom_command(OUTPUT ${module}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${language}
    COMMAND ${ULVO_PE_LD} --dll --entry=0 -nostdlib --no-insert-timestamp -o ${module} ${objects}
    DEPENDS ${objects} COMMENT "resource module ${language}/Kivrel.dll.mui" VERBATIM)
  add_custom_target(resources_${language} ALL DEPENDS ${module})
endfunction()
