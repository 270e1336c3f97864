# find_package(libmosquitto): the MQTT client library, as the imported
# target libmosquitto::libmosquitto.
include(UhfPkgConfigFind)
uhf_pkg_config_find(libmosquitto)
