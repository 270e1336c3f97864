# Debian packages through CPack's DEB generator, one package per install
# component (scripts/package configures a build for the prefix /usr and runs
# cpack):
#   runtime      libuhf1      libuhf.so.1
#   development  libuhf-dev   the header, the libuhf.so link, pkg-config and CMake files
#   tools        uhf-tools    everything sim/ and tools/ install
#   python       python3-uhf  the Python binding (cmake/UhfPythonPackage.cmake)
#   uhfd         uhfd         the service, its systemd unit and man page (services/uhfd)
#   llrpd        uhf-llrpd    the LLRP reader service and its systemd unit
# Dependencies are computed: dpkg-shlibdeps reads what the binaries link,
# and a package built from another component depends on that package at
# exactly this version.

set(UHF_PACKAGE_MAINTAINER "libuhf maintainers <maintainers@libuhf.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(UHF_DEBIAN_REVISION 1 CACHE STRING "The Debian revision of the packages (<version>-<revision>)")

set(UHF_PACKAGE_COMPONENTS runtime development)
set(UHF_PACKAGE_NAMES libuhf1 libuhf-dev)
# A build without the programs makes no empty uhf-tools.
if(UHF_BUILD_SIM OR UHF_BUILD_TOOLS)
  list(APPEND UHF_PACKAGE_COMPONENTS tools)
  list(APPEND UHF_PACKAGE_NAMES uhf-tools)
endif()
include(UhfPythonPackage)
list(APPEND UHF_PACKAGE_COMPONENTS python)
list(APPEND UHF_PACKAGE_NAMES python3-uhf)
if(UHF_BUILD_UHFD)
  list(APPEND UHF_PACKAGE_COMPONENTS uhfd)
  list(APPEND UHF_PACKAGE_NAMES uhfd)
endif()

# uhf-llrpd and its systemd unit.
if(UHF_BUILD_LLRPD)
  list(APPEND UHF_PACKAGE_COMPONENTS llrpd)
  list(APPEND UHF_PACKAGE_NAMES uhf-llrpd)
endif()

# Each component is named as its package, which carries the copyright file
# and the Debian changelog in share/doc/<package>/. They are installed only
# when cpack installs the component on its own (EXCLUDE_FROM_ALL), never by
# a plain cmake --install.
# The changelog's latest entry must be this version: a release adds an entry
# to packaging/changelog (cmake/UhfDebianChangelog.cmake checks it, and the
# test debian_changelog_version does so in every test run).
set(UHF_DEB_VERSION ${PROJECT_VERSION}-${UHF_DEBIAN_REVISION})
foreach(component package IN ZIP_LISTS UHF_PACKAGE_COMPONENTS UHF_PACKAGE_NAMES)
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package})
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${doc}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(CODE "
    set(CHANGELOG \"${PROJECT_SOURCE_DIR}/packaging/changelog\")
    set(VERSION ${UHF_DEB_VERSION})
    set(DOC \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${doc}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/UhfDebianChangelog.cmake\")"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libuhf)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/UhfPackageManPages.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${UHF_PACKAGE_COMPONENTS})
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_UHFD_DEPENDS runtime)
set(CPACK_COMPONENT_LLRPD_DEPENDS runtime)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${UHF_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE libuhf)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${UHF_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps runs in each component's staging folder: the library that
# uhf links is found in the runtime component's, beside it. Its package is
# named by the component dependency (libuhf1 at this exact version).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Packed relative relocations need a loader that reads them; dpkg-shlibdeps
# counts only the C library's symbols, not that version of it.
if(UHF_LINKER_PACKS_RELOCS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.36)")
endif()
# The library goes to a directory of the loader: installing or removing it
# updates the loader's cache through libc's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_UHFD_PACKAGE_SECTION net)
# Pure Python over ctypes: one package for every architecture, which loads
# libuhf.so.1 of libuhf1 through the system loader.
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/python3-uhf/postinst
    ${PROJECT_SOURCE_DIR}/packaging/python3-uhf/prerm)
set(CPACK_DEBIAN_LLRPD_PACKAGE_SECTION net)

# A summary line, then paragraphs (CPack indents them as Debian wants).
string(CONCAT UHF_PACKAGE_ABOUT
       "libuhf drives a serial-attached UHF RFID reader module for EPC Class-1\n"
       "Generation-2 tags through a C interface: output power and frequency\n"
       "plans, continuous, single and buffered inventory, reading, writing,\n"
       "erasing, locking and killing tags, and the module's Select filters.\n\n")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
       "C library for serial UHF RFID reader modules (EPC Gen-2)\n${UHF_PACKAGE_ABOUT}"
       "This package contains the shared library.")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
       "C library for serial UHF RFID reader modules (development files)\n${UHF_PACKAGE_ABOUT}"
       "This package contains the header, the pkg-config file and the CMake\n"
       "package files.")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
       "command-line tool and simulator for serial UHF RFID readers\n${UHF_PACKAGE_ABOUT}"
       "This package contains uhf, which runs every operation of the library\n"
       "from a shell, and uhf-sim, a simulated reader module on a\n"
       "pseudo-terminal.")
string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
       "Python binding for serial UHF RFID reader modules (EPC Gen-2)\n${UHF_PACKAGE_ABOUT}"
       "This package contains the Python 3 module uhf: readers as context\n"
       "managers, inventories as iterators, exceptions with the library's\n"
       "reasons, type hints.")
string(CONCAT CPACK_DEBIAN_UHFD_DESCRIPTION
       "UHF RFID readers as a service: tag presence events on MQTT\n${UHF_PACKAGE_ABOUT}"
       "This package contains uhfd, which runs a background inventory on each\n"
       "of its readers and publishes arrive and depart events, a retained\n"
       "status with a Last Will and a heartbeat to an MQTT broker, with a\n"
       "systemd template unit (uhfd@NAME reads /etc/uhfd/NAME.toml).")
string(CONCAT CPACK_DEBIAN_LLRPD_DESCRIPTION
       "serial UHF RFID reader module as an LLRP reader\n${UHF_PACKAGE_ABOUT}"
       "This package contains uhf-llrpd, which puts the module behind LLRP 1.0.1\n"
       "(TCP port 5084) so that LLRP clients and middleware inventory through\n"
       "it, and its systemd unit.")

include(CPack)
