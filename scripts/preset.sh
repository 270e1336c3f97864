# Sourced by scripts/build and scripts/test: takes a leading --preset NAME
# off the arguments (default dev) and names the build directory, which is
# $UHF_BUILD_DIR or the preset's own (build/ for dev, build-NAME for the
# others, as CMakePresets.json has them).
uhf_preset=dev
if [[ ${1:-} == --preset ]]; then
  uhf_preset=${2:?--preset takes the name of a preset in CMakePresets.json}
  shift 2
fi
if [[ $uhf_preset == dev ]]; then
  uhf_dir=${UHF_BUILD_DIR:-$root/build}
else
  uhf_dir=${UHF_BUILD_DIR:-$root/build-$uhf_preset}
fi
