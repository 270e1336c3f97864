# Checks that the latest entry of the Debian changelog is this version, and
# with DOC set writes it gzipped to DOC/changelog.Debian.gz.
#   CHANGELOG  packaging/changelog
#   VERSION    the packages' version, <project version>-<Debian revision>
#   DOC        the package's documentation folder (optional)
# Run with cmake -P by a test, and included by the packages' install code.
file(STRINGS ${CHANGELOG} top LIMIT_COUNT 1)
string(REPLACE "." "\\." pattern "${VERSION}")
if(NOT top MATCHES "^libuhf \\(${pattern}\\) ")
  message(FATAL_ERROR "packaging/changelog begins '${top}': a release of ${VERSION} adds an "
                      "entry for it on top")
endif()
if(DOC)
  file(MAKE_DIRECTORY ${DOC})
  # gzip -n: no name and no time stamp in the header, the same bytes each time.
  execute_process(COMMAND gzip -9nc ${CHANGELOG} OUTPUT_FILE ${DOC}/changelog.Debian.gz
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on packaging/changelog")
  endif()
endif()
