# Installation and the release archives. Included at the end of the top-level
# CMakeLists.txt, when every program target exists.
#
#   cmake --install BUILD --prefix PREFIX
#   cpack --config BUILD/CPackConfig.cmake
#
# On Linux the programs go to bin/, their manual pages to share/man/man1/ and
# README.md to share/doc/insnbench/, so the archive can be unpacked straight
# into a prefix, and the Debian package installs the same tree under /usr. A
# Windows build keeps the programs and README.md side by side at the top: its
# archive is unpacked and run where it lies.
include(GNUInstallDirs)

# The 64-bit build (INSNBENCH_ARCH=x86_64) holds insnbench-cycles alone and
# packs it into archives of its own, named for the width: one program name per
# archive's bin/, whichever width it is.
set(insnbench_programs)
foreach(program insnbench insnbench-cycles)
  if(TARGET ${program})
    list(APPEND insnbench_programs ${program})
  endif()
endforeach()

if(WIN32)
  install(TARGETS ${insnbench_programs} RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  if(INSNBENCH_ARCH STREQUAL "x86_64")
    set(insnbench_package_system windows-x86_64)
  else()
    set(insnbench_package_system windows-i686)
  endif()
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
  if(INSNBENCH_ARCH STREQUAL "x86_64")
    # The Debian package is the i386 build's.
    set(insnbench_package_system linux-x86_64)
    set(CPACK_GENERATOR TGZ)
  else()
    set(insnbench_package_system linux-i386)
    set(CPACK_GENERATOR TGZ DEB)
  endif()
endif()

set(CPACK_PACKAGE_NAME insnbench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME insnbench-${PROJECT_VERSION}-${insnbench_package_system})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The archived programs carry no symbol table; cmake --install leaves it in.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "clock ticks and core cycles per instruction for a catalogue of x86 instruction forms")

# The Debian package, insnbench_VERSION_i386.deb: the programs are static, so it
# depends on nothing. It is an i386 package: an amd64 system takes it once
# i386 is one of its architectures (dpkg --add-architecture i386). A package
# for another architecture would be a CPack component of its own with its own
# CPACK_DEBIAN_<COMPONENT>_PACKAGE_ARCHITECTURE (CPACK_DEB_COMPONENT_INSTALL).
set(INSNBENCH_PACKAGE_MAINTAINER "insnbench developers" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${INSNBENCH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "insnbench times 128-bit integer and single-precision SIMD instructions, the\n\
SSE2, SSE3 and SSSE3 groups, integer multiply and add, and never-taken\n\
branches, and prints time-stamp-counter ticks per instruction.\n\
insnbench-cycles measures the same catalogue in core clock cycles against a\n\
dependent ADD chain, and says which processor and clocks the run saw.")
include(CPack)
