# The optional parts of the build (the tool, the tests, the benchmarks) and
# what each of them needs.
#
#   uhf_optional_part(<option> <what> <default>
#                     [PACKAGES <name>:<debian-package>...]
#                     [PARTS <option>...]
#                     [UNLESS_OFF <switch>])
#
# Declares <option> as a cache entry AUTO, ON or OFF (<default> in a new
# build directory) and decides it:
#   OFF   the part is not built;
#   AUTO  the part is built when every part in PARTS is built and
#         find_package(<name>) finds every package; otherwise it is left out
#         with one status line naming the option and what is missing;
#   ON    the same, but anything missing is a configure error that names the
#         Debian package to install.
# UNLESS_OFF names a general switch (BUILD_TESTING) that makes AUTO mean OFF;
# an explicit ON still builds the part.
#
# Afterwards <option> holds ON or OFF as a normal variable for the rest of
# the configure, so that if(<option>) asks whether the part is built, and
# the packages' imported targets are visible to the whole tree. A new
# dependency of a part is one more <name>:<debian-package> item in its call.
function(uhf_optional_part option what default)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "UNLESS_OFF" "PACKAGES;PARTS")
  set(${option} ${default} CACHE STRING "Build ${what}: AUTO (when what it needs is found), ON or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)

  string(TOUPPER "${${option}}" mode)
  if(mode MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(mode ON)
  elseif(mode MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(mode OFF)
  elseif(NOT mode STREQUAL "AUTO")
    message(FATAL_ERROR "${option} is '${${option}}': it takes AUTO, ON or OFF")
  endif()
  set_property(GLOBAL PROPERTY UHF_PART_${option} "${what}")
  if(mode STREQUAL "AUTO" AND DEFINED arg_UNLESS_OFF AND NOT ${arg_UNLESS_OFF})
    message(STATUS "uhf: not building ${what}: ${arg_UNLESS_OFF} is OFF")
    set(mode OFF)
  endif()
  if(mode STREQUAL "OFF")
    set(${option} OFF PARENT_SCOPE)
    return()
  endif()

  # The parts come first: a part that cannot be built looks for nothing.
  foreach(part IN LISTS arg_PARTS)
    if(NOT ${part})
      get_property(needed GLOBAL PROPERTY UHF_PART_${part})
      if(mode STREQUAL "ON")
        message(FATAL_ERROR "${option}=ON: ${what} needs ${needed}: configure with -D${part}=ON, "
                            "or with -D${option}=OFF")
      endif()
      message(STATUS "uhf: not building ${what} (${option}=AUTO): it needs ${needed}, and ${part} is OFF")
      set(${option} OFF PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(missing)
  set(debian)
  foreach(item IN LISTS arg_PACKAGES)
    string(REPLACE ":" ";" item "${item}")
    list(GET item 0 name)
    find_package(${name} QUIET)
    if(NOT ${name}_FOUND)
      list(APPEND missing ${name})
      list(GET item 1 package)
      list(APPEND debian ${package})
    endif()
  endforeach()
  if(missing)
    set(noun "package")
    list(LENGTH missing count)
    if(count GREATER 1)
      set(noun "packages")
    endif()
    list(JOIN missing " and " missing)
    list(JOIN debian " " debian)
    if(mode STREQUAL "ON")
      message(FATAL_ERROR "${option}=ON: ${what} needs ${missing}, not found: install the Debian "
                          "${noun} ${debian} (scripts/install-deps does) or name its location in "
                          "CMAKE_PREFIX_PATH, or configure with -D${option}=OFF")
    endif()
    message(STATUS "uhf: not building ${what} (${option}=AUTO): ${missing} not found "
                   "(Debian ${noun} ${debian})")
    set(${option} OFF PARENT_SCOPE)
    return()
  endif()

  set(${option} ON PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY UHF_PARTS_BUILT "${what}")
endfunction()

# One status line with what this configure builds.
function(uhf_report_parts)
  get_property(parts GLOBAL PROPERTY UHF_PARTS_BUILT)
  list(PREPEND parts "the library")
  list(JOIN parts ", " parts)
  message(STATUS "uhf ${PROJECT_VERSION}: building ${parts}")
endfunction()
