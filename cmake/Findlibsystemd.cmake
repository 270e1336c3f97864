# find_package(libsystemd): the systemd utility library, as the imported
# target libsystemd::libsystemd.
include(UhfPkgConfigFind)
uhf_pkg_config_find(libsystemd)
