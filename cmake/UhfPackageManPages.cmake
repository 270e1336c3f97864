# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once it has installed the packages'
# files into its staging folder, before it packs them: the man pages of a
# Debian package are gzipped (gzip -9n: no name and no time stamp, the same
# bytes each time). A plain cmake --install leaves them as they are.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(file MATCHES "/share/man/man[^/]+/[^/]+$" AND NOT file MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${file}")
    endif()
  endif()
endforeach()
