# The program UlvoOxbrae: its process entry (platform/winmain, kept out of the platform library) over the
# application library, with the Japanese module beside it, where the resource helper looks.
#
# Installed as a desktop program: the binary and its module in <libdir>/ulvooxbrae (the module beside the
# binary, which finds it through its own path), the command in <bindir>, a desktop entry that opens launch
# files (*.kvd, application/x-ulvooxbrae-launch) with --kvd=<file>, the MIME type, and the 48, 32 and 16
# pixel icons drawn from the module's icon.
include(GNUInstallDirs)

add_executable(UlvoOxbrae ${CMAKE_SOURCE_DIR}/platform/winmain/main.cpp)
target_link_libraries(UlvoOxbrae PRIVATE kivrel)

set(ULVO_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(ULVO_ICONS ${ULVO_ICON_DIR}/48.png ${ULVO_ICON_DIR}/32.png ${ULVO_ICON_DIR}/16.png)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${ULVO_ICONS}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/resources/desktop/ico_to_png.py
    ${CMAKE_SOURCE_DIR}/resources/ja/images/140.ico ${ULVO_ICON_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/desktop/ico_to_png.py ${CMAKE_SOURCE_DIR}/resources/ja/images/140.ico
  COMMENT "program icons" VERBATIM)
add_custom_target(program_icons ALL DEPENDS ${ULVO_ICONS})
# What the installation takes comes with the program.
add_dependencies(UlvoOxbrae resources_ja program_icons)

set(ULVO_PROGRAM_DIR ${CMAKE_INSTALL_LIBDIR}/ulvooxbrae)
install(TARGETS UlvoOxbrae RUNTIME DESTINATION ${ULVO_PROGRAM_DIR})
install(FILES ${CMAKE_BINARY_DIR}/ja/Kivrel.dll.mui DESTINATION ${ULVO_PROGRAM_DIR}/ja)
install(CODE "
  set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${ULVO_PROGRAM_DIR}/UlvoOxbrae\" \"\${prefix}/${CMAKE_INSTALL_BINDIR}/UlvoOxbrae\" SYMBOLIC)
  set(ULVO_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/UlvoOxbrae\")
  configure_file(\"${CMAKE_SOURCE_DIR}/resources/desktop/ulvooxbrae.desktop.in\"
    \"\${prefix}/${CMAKE_INSTALL_DATADIR}/applications/ulvooxbrae.desktop\" @ONLY)
")
install(FILES ${CMAKE_SOURCE_DIR}/resources/desktop/ulvooxbrae.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
foreach(size 48 32 16)
  install(FILES ${ULVO_ICON_DIR}/${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ulvooxbrae.png)
endforeach()
