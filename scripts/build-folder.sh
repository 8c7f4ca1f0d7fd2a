# Sourced by scripts/build and scripts/test: the build folder for the configure arguments given.
# $BUILD_DIR when set; else a sanitizer build gets a folder of its own, so that its objects never
# mix with the ordinary build's: build-asan/ for -DCORVANE_SANITIZE=address (AddressSanitizer and
# UndefinedBehaviorSanitizer), build-tsan/ for -DCORVANE_SANITIZE=thread, build/ otherwise.
corvane_build_folder() {
  if [[ -n ${BUILD_DIR:-} ]]; then
    echo "$BUILD_DIR"
    return
  fi
  local folder=build arg
  for arg in "$@"; do
    case $arg in
      -DCORVANE_SANITIZE=address) folder=build-asan ;;
      -DCORVANE_SANITIZE=thread) folder=build-tsan ;;
    esac
  done
  echo "$folder"
}
