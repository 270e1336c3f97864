# The body of a find module for a library that ships only a pkg-config file:
#   uhf_pkg_config_find(<name>)
# looks up the pkg-config module <name>, makes the imported target
# <name>::<name>, and sets <name>_FOUND as find_package(<name>) expects.
macro(uhf_pkg_config_find name)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${name})
  endif()
  if(${name}_FOUND AND NOT TARGET ${name}::${name})
    add_library(${name}::${name} ALIAS PkgConfig::${name})
  endif()
  include(FindPackageHandleStandardArgs)
  find_package_handle_standard_args(${name} REQUIRED_VARS ${name}_LINK_LIBRARIES
                                    VERSION_VAR ${name}_VERSION)
endmacro()
