# Installs the build into a scratch prefix, then builds a program against it
# twice, through find_package(uhf) and through pkg-config, and runs both;
# builds every C example through pkg-config too, and runs one.
set(prefix ${WORK}/install-check)
file(REMOVE_RECURSE ${prefix} ${WORK}/consumer-build ${WORK}/consumer-pc)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()

# The library directory as the build was configured (lib, lib64, or a
# multiarch directory).
file(STRINGS ${BUILD}/CMakeCache.txt libdirLine REGEX "^CMAKE_INSTALL_LIBDIR:[A-Z]+=")
string(REGEX REPLACE "^[^=]*=" "" libdir "${libdirLine}")
if(libdir STREQUAL "")
  set(libdir lib)
endif()
set(libpath ${prefix}/${libdir})

foreach(f include/uhf.h include/uhf_version.h ${libdir}/libuhf.so ${libdir}/libuhf.so.1 ${libdir}/pkgconfig/uhf.pc
          ${libdir}/cmake/uhf/uhfConfig.cmake ${libdir}/cmake/uhf/uhfConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "install lacks ${f}")
  endif()
endforeach()
# Nothing of the build's internals is installed with the header and the
# version header it includes.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT headers)
if(NOT headers STREQUAL "uhf.h;uhf_version.h")
  message(FATAL_ERROR "install puts more than uhf.h and uhf_version.h into include/: ${headers}")
endif()
# The Debian packages' copyright and changelog files go into the packages
# only, not into a plain install.
if(EXISTS ${prefix}/share/doc/libuhf1)
  message(FATAL_ERROR "a plain install writes the packages' share/doc/libuhf1")
endif()

# The installed programs find the installed library through their search
# path relative to themselves (RPATH, as the build chose it), with no help
# from the environment. A build for a prefix whose library directory the
# loader searches anyway writes none: the environment names it then.
if(RPATH)
  set(loader --unset=LD_LIBRARY_PATH)
else()
  set(loader LD_LIBRARY_PATH=${libpath})
endif()
foreach(program ${PROGRAMS})
  execute_process(COMMAND readelf -d ${prefix}/bin/${program} OUTPUT_VARIABLE dyn)
  if(RPATH AND NOT dyn MATCHES "(RUNPATH|RPATH)[^\n]*\\[\\$ORIGIN/\\.\\./${libdir}\\]")
    message(FATAL_ERROR "bin/${program} has no search path $ORIGIN/../${libdir}:\n${dyn}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${loader} ${prefix}/bin/${program} --version
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^${program} [0-9]")
    message(FATAL_ERROR "installed bin/${program} --version fails (${rc}): ${out}${err}")
  endif()
endforeach()

# find_package(uhf) gives the imported target uhf::uhf.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer-build
                        -DCMAKE_PREFIX_PATH=${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(uhf) consumer does not configure")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer-build RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(uhf) consumer does not build")
endif()
execute_process(COMMAND ${WORK}/consumer-build/consumer RESULT_VARIABLE rc
                OUTPUT_VARIABLE headerVersion OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(uhf) consumer does not run")
endif()

# pkg-config names the installed header directory and library.
set(ENV{PKG_CONFIG_PATH} ${libpath}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs uhf OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT flags MATCHES "-luhf")
  message(FATAL_ERROR "pkg-config uhf failed: ${flags}")
endif()
execute_process(COMMAND pkg-config --modversion uhf OUTPUT_VARIABLE version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version MATCHES "^1\\.")
  message(FATAL_ERROR "pkg-config gives version '${version}'")
endif()
separate_arguments(flags)
execute_process(COMMAND cc -std=c99 -pedantic-errors -Wall -Wextra -Werror ${SOURCE}/main.c ${flags}
                        -o ${WORK}/consumer-pc
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer does not build")
endif()
# It runs against the installed library, found by the loader's path.
set(ENV{LD_LIBRARY_PATH} ${libpath})
execute_process(COMMAND ${WORK}/consumer-pc RESULT_VARIABLE rc OUTPUT_VARIABLE pcHeaderVersion
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer does not run")
endif()
# The installed header's version macros say what the package says.
if(NOT headerVersion STREQUAL version OR NOT pcHeaderVersion STREQUAL version)
  message(FATAL_ERROR "UHF_VERSION_STRING is '${headerVersion}' / '${pcHeaderVersion}', "
                      "the package's version '${version}'")
endif()

# The examples build as a user builds them, against the installed package
# alone; the failure example runs, and names the system's reason for a
# device that is not there.
foreach(example ${EXAMPLES})
  get_filename_component(name ${example} NAME_WE)
  execute_process(COMMAND cc -std=c99 -pedantic-errors -Wall -Wextra -Werror ${example} ${flags}
                          -o ${WORK}/example-${name}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "example ${name} does not build through pkg-config")
  endif()
endforeach()
if(EXAMPLES)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env UHF_DEVICE_MIO1=${WORK}/nowhere/mio1
                          ${WORK}/example-failure ${WORK}/nowhere/ttyUSB9
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "UHFOpenAndConnect failed: .*No such file or directory")
    message(FATAL_ERROR "the installed failure example says (${rc}): ${out}${err}")
  endif()
endif()
