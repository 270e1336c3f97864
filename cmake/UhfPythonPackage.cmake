# The Python binding as the install component `python`, for the Debian
# package python3-uhf (cmake/UhfPackaging.cmake): the package in Debian's
# directory for pure-Python modules, its version written in as _release.py,
# and the dist-info that importlib.metadata and pip read. The component is
# installed only when cpack installs it on its own (EXCLUDE_FROM_ALL), never
# by a plain cmake --install, whose prefix has no Python directory of its own.

set(UHF_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "Where the python component puts the uhf package, relative to the prefix")

file(GLOB UHF_PYTHON_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/uhf/*.py)
install(FILES ${UHF_PYTHON_SOURCES} ${PROJECT_SOURCE_DIR}/python/uhf/py.typed
        DESTINATION ${UHF_PYTHON_DIR}/uhf COMPONENT python EXCLUDE_FROM_ALL)

set(UHF_PYTHON_BUILT ${PROJECT_BINARY_DIR}/python-package)
file(WRITE ${UHF_PYTHON_BUILT}/_release.py
     "\"\"\"Written when the package was built.\"\"\"\n\nVERSION = '${PROJECT_VERSION}'\n")
install(FILES ${UHF_PYTHON_BUILT}/_release.py DESTINATION ${UHF_PYTHON_DIR}/uhf
        COMPONENT python EXCLUDE_FROM_ALL)

set(UHF_PYTHON_DIST_INFO uhf-${PROJECT_VERSION}.dist-info)
file(WRITE ${UHF_PYTHON_BUILT}/METADATA
     "Metadata-Version: 2.1\nName: uhf\nVersion: ${PROJECT_VERSION}\n"
     "Summary: Drive a serial-attached UHF RFID reader module for EPC Gen-2 tags through libuhf\n"
     "Requires-Python: >=3.9\n")
file(WRITE ${UHF_PYTHON_BUILT}/INSTALLER "dpkg\n")
file(WRITE ${UHF_PYTHON_BUILT}/top_level.txt "uhf\n")
install(FILES ${UHF_PYTHON_BUILT}/METADATA ${UHF_PYTHON_BUILT}/INSTALLER ${UHF_PYTHON_BUILT}/top_level.txt
        DESTINATION ${UHF_PYTHON_DIR}/${UHF_PYTHON_DIST_INFO} COMPONENT python EXCLUDE_FROM_ALL)
