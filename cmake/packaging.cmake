# Installation and the release archives. Included at the end of the top-level
# CMakeLists.txt, when every program target exists.
#
#   cmake --install BUILD --prefix PREFIX
#   cpack --config BUILD/CPackConfig.cmake
#
# On Linux the programs go to bin/, their manual pages to share/man/man1/ and
# README.md to share/doc/insnbench/, so the archive can be unpacked straight
# into a prefix, and the Debian packages install such a tree under /usr. A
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
  # insnbench_gzip(FILE): FILE.gz beside FILE, as Debian compresses its
  # documents: no name and no time in the header, so that the same text gives
  # the same bytes.
  function(insnbench_gzip file)
    execute_process(COMMAND gzip -9nkf ${file} COMMAND_ERROR_IS_FATAL ANY)
  endfunction()
  foreach(program IN LISTS insnbench_programs)
    # The version in the page's footer is the project's.
    configure_file(man/${program}.1.in man/${program}.1 @ONLY)
    insnbench_gzip(${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1)
  endforeach()
  # insnbench_install_documents(COMPONENT [EXCLUDE_FROM_ALL]): the manual
  # pages of this build's programs and README.md, as every Linux tree holds them.
  function(insnbench_install_documents component)
    foreach(program IN LISTS insnbench_programs)
      install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1.gz
              DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component} ${ARGN})
    endforeach()
    install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${component} ${ARGN})
  endfunction()
  # insnbench_install_debian_files(COMPONENT): what Debian asks of a package
  # beside its programs, in that package alone: the copyright, the changelog
  # and lintian's overrides for what the package is by choice.
  configure_file(packaging/debian/changelog debian/changelog COPYONLY)
  insnbench_gzip(${CMAKE_CURRENT_BINARY_DIR}/debian/changelog)
  function(insnbench_install_debian_files component)
    install(FILES packaging/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${component} EXCLUDE_FROM_ALL)
    install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${PROJECT_NAME} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endfunction()

  if(INSNBENCH_ARCH STREQUAL "x86_64")
    # The Debian packages are the i386 build's.
    install(TARGETS ${insnbench_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    insnbench_install_documents(Unspecified)
    set(insnbench_package_system linux-x86_64)
    set(CPACK_GENERATOR TGZ)
  else()
    # The i386 build's tree is the i386 package's, and its archive's.
    install(TARGETS ${insnbench_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT i386)
    insnbench_install_documents(i386)
    insnbench_install_debian_files(i386)
    set(insnbench_debian_packages i386)
    if(TARGET insnbench_x86_64)
      # The amd64 package: the same tree with the 64-bit insnbench-cycles in
      # place of the 32-bit one. insnbench exists only as a 32-bit program and
      # runs on amd64 through the kernel's IA-32 emulation; the companion is
      # the one a 64-bit system wants, 64-bit code that needs no emulation.
      # Out of the default installation (and so out of the archive): one
      # insnbench-cycles per bin/.
      add_executable(insnbench_cycles_x86_64 IMPORTED)
      set_target_properties(insnbench_cycles_x86_64 PROPERTIES
                            IMPORTED_LOCATION ${INSNBENCH_X86_64_CYCLES})
      install(TARGETS insnbench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
              COMPONENT amd64 EXCLUDE_FROM_ALL)
      install(IMPORTED_RUNTIME_ARTIFACTS insnbench_cycles_x86_64
              RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT amd64 EXCLUDE_FROM_ALL)
      # CPack strips what install(TARGETS) installs; an imported program the
      # rule has to strip itself, as the 64-bit build's own install does.
      install(CODE "if(CMAKE_INSTALL_DO_STRIP)
          execute_process(COMMAND \"${CMAKE_STRIP}\"
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/insnbench-cycles\")
        endif()" COMPONENT amd64 EXCLUDE_FROM_ALL)
      insnbench_install_documents(amd64 EXCLUDE_FROM_ALL)
      insnbench_install_debian_files(amd64)
      list(APPEND insnbench_debian_packages amd64)
    endif()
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
    "ticks and core cycles per instruction for a catalogue of x86 instruction forms")

# The Debian packages, insnbench_VERSION_i386.deb and insnbench_VERSION_amd64.deb:
# one component each, named for its architecture, under the one package name
# insnbench. The programs are static, so neither depends on anything. An amd64
# system takes the i386 package once i386 is one of its architectures (dpkg
# --add-architecture i386), the amd64 package as it is. Everything but the
# architecture and the closing sentence of the description is shared.
set(INSNBENCH_DEBIAN_MAINTAINER
    "insnbench developers <maintainers@users.noreply.c-seed-ecd1762e.example>" CACHE STRING
    "The Maintainer field of the Debian packages: a name and an address, NAME <ADDRESS>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${INSNBENCH_DEBIAN_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${insnbench_debian_packages})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(insnbench_debian_description
    "insnbench times 128-bit integer and single-precision SIMD instructions, the\n\
SSE2, SSE3 and SSSE3 groups, integer multiply and add, and never-taken\n\
branches, and prints time-stamp-counter ticks per instruction.\n\
insnbench-cycles measures the same catalogue in core clock cycles against a\n\
dependent ADD chain, and says which processor and clocks the run saw.\n")
set(insnbench_debian_i386_width
    "Both are static 32-bit programs.")
set(insnbench_debian_amd64_width
    "insnbench is a static 32-bit program, which needs the kernel's IA-32\n\
emulation; insnbench-cycles here is a static 64-bit program.")
foreach(architecture IN LISTS insnbench_debian_packages)
  string(TOUPPER ${architecture} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME insnbench)
  set(CPACK_DEBIAN_${component}_PACKAGE_ARCHITECTURE ${architecture})
  set(CPACK_DEBIAN_${component}_DESCRIPTION
      "${insnbench_debian_description}${insnbench_debian_${architecture}_width}")
endforeach()
include(CPack)
