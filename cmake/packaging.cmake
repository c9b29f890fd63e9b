# Installation and the release archives. Included at the end of the top-level
# CMakeLists.txt, when every program target exists.
#
#   cmake --install BUILD --prefix PREFIX
#   cpack --config BUILD/CPackConfig.cmake
#
# On Linux the programs go to bin/, their manual pages to share/man/man1/ and
# README.md to share/doc/insnbench/, so the archive can be unpacked straight
# into a prefix. A Windows build keeps the programs and README.md side by side
# at the top: its archive is unpacked and run where it lies.
include(GNUInstallDirs)

set(insnbench_programs insnbench insnbench-cycles)

if(WIN32)
  install(TARGETS ${insnbench_programs} RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  set(insnbench_package_system windows-i686)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS ${insnbench_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(program IN LISTS insnbench_programs)
    # The version in the page's footer is the project's.
    configure_file(man/${program}.1.in man/${program}.1 @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(insnbench_package_system linux-i386)
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_PACKAGE_NAME insnbench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME insnbench-${PROJECT_VERSION}-${insnbench_package_system})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The archived programs carry no symbol table; cmake --install leaves it in.
set(CPACK_STRIP_FILES ON)
include(CPack)
