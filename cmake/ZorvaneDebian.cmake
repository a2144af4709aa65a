# Debian packages through CPack, cut along the install components:
#   libzorvane<SONAME version>  runtime: the shared object and its SONAME link
#   libzorvane-dev              dev: header, .so link, CMake package, .pc
#   zorvane-tools               tools: the zorvane host tool
# Configure with -DZORVANE_DEBIAN_PACKAGES=ON, prefix /usr and Debian's
# multiarch libdir, then run cpack (scripts/package does all of this). The
# option also installs each package's copyright and changelog, which a
# plain install has no use for.
include(GNUInstallDirs)
if(WIN32)
  message(FATAL_ERROR "ZORVANE_DEBIAN_PACKAGES is for Linux builds")
endif()

# Debian names a runtime library package after its SONAME, so that a new
# SONAME is a new package that installs beside the old one.
set(ZORVANE_DEB_RUNTIME libzorvane${ZORVANE_SOVERSION})
set(ZORVANE_DEB_MAINTAINER "Zorvane developers <developers@zorvane.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(ZORVANE_DEB_VERSION ${PROJECT_VERSION}-1)
# Reproducible: SOURCE_DATE_EPOCH, when set, is the changelog's date.
string(TIMESTAMP ZORVANE_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(debian ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${debian}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${debian}/changelog.Debian RESULT_VARIABLE gzip_failed)
if(gzip_failed)
  message(FATAL_ERROR "gzip failed on ${debian}/changelog.Debian")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/runtime.lintian-overrides.in
               ${debian}/${ZORVANE_DEB_RUNTIME} @ONLY)
# The runtime package's control files: the symbols each version first
# exported (dpkg-shlibdeps then asks for the oldest version that has what a
# program uses), the shlibs line for tools that read only that, and the
# ldconfig trigger.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/symbols.in ${debian}/control/symbols @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/shlibs.in ${debian}/control/shlibs @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/triggers ${debian}/control/triggers COPYONLY)
install(FILES ${debian}/${ZORVANE_DEB_RUNTIME} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT runtime)

# The tool's manual page, written by hand beside its sources.
if(TARGET zorvane)
  add_custom_command(OUTPUT ${debian}/man/zorvane.1.gz
    COMMAND ${CMAKE_COMMAND} -DPAGE=${PROJECT_SOURCE_DIR}/tools/zorvane.1 -DVERSION=${PROJECT_VERSION}
            -DOUT=${debian}/man/zorvane.1.gz -P ${PROJECT_SOURCE_DIR}/cmake/ZorvaneManPage.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/zorvane.1 ${PROJECT_SOURCE_DIR}/cmake/ZorvaneManPage.cmake
    COMMENT "Writing the manual page zorvane.1")
  add_custom_target(zorvane_manual_page ALL DEPENDS ${debian}/man/zorvane.1.gz)
  install(FILES ${debian}/man/zorvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

set(components runtime dev)
if(TARGET zorvane)
  list(APPEND components tools) # no tools package from a build without the tool
endif()
set(package_of_runtime ${ZORVANE_DEB_RUNTIME})
set(package_of_dev libzorvane-dev)
set(package_of_tools zorvane-tools)
foreach(component IN LISTS components)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${debian}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_of_${component}} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvane)
set(CPACK_PACKAGE_VENDOR "Zorvane")
set(CPACK_PACKAGE_CONTACT "${ZORVANE_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/strip-comments.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# The runtime package's shlibs file is ours (beside its symbols file), not
# CPack's: with CPack's, CPack also writes a postinst and a postrm that call
# ldconfig, which the trigger already does.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

# Each package's description starts with its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(about "Zorvane builds the upload start and stop commands and reassembles the
device's framed port-data stream across reads, unpacks the device's
19-byte HID reports, and scales channel values and packs them into SBUS
frames.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZORVANE_DEB_RUNTIME})
# Multi-Arch: same, so that the library of several architectures installs
# side by side (each in its own multiarch directory). CPack has no field for
# it; the line follows the section's, which CPack writes as it is given.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs\nMulti-Arch: same")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${debian}/control/symbols ${debian}/control/shlibs
    ${debian}/control/triggers)
# Nothing: the shared object links no library, not even the C library.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "byte-level codecs for the port protocol, HID reports and SBUS
${about}
It does no I/O and allocates nothing; the host owns the link and every
buffer, and the library links nothing, not even the C library.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzorvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ZORVANE_DEB_RUNTIME} (= ${ZORVANE_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "byte-level codecs for the port protocol, HID reports and SBUS - development
${about}

This package holds what building against the library needs: the C
header, the link to the shared library, the CMake package
(find_package(Zorvane)) and the pkg-config file.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zorvane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The C and C++ runtimes the tool needs are found by dpkg-shlibdeps; the
# library is named here, since it is not installed while packages are built.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ZORVANE_DEB_RUNTIME} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "host tool for Zorvane devices over a serial link
zorvane monitors a device's live port-data upload over a serial port,
decodes captured streams and HID report logs, sends SBUS frames, and
simulates a device on a pseudo-terminal.")

include(CPack)
