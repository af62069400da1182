# The `demo` command of run.sh: its run_demo function, kept here while run.sh
# is being reworked. run.sh sources this file, or takes the function as it
# stands; it relies on run.sh's usage, say, build_linux, build_windows,
# start_wine, stop_wine, LINUX_DIR, WINDOWS_DIR and WINE.
#
#   ./run.sh demo [--base DIR] [--items N] [--wine]
#                 [--batch N] [--channel NAME] [--crash-after N]
#
# main() hands the words after `demo` to run_demo unparsed:
#   demo) install_missing_packages; run_demo "$@" ;;

# Builds the target needed and runs the demo host: natively, or with --wine
# the Windows build under Wine. The demo's exit code is the result.
run_demo() {
  local wine=0 base="" args=()
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --wine) wine=1 ;;
      --base)
        [ "$#" -ge 2 ] || usage
        base="$2"
        shift
        ;;
      --items | --batch | --channel | --crash-after)
        [ "$#" -ge 2 ] || usage
        args+=("$1" "$2")
        shift
        ;;
      *) usage ;;
    esac
    shift
  done

  local status=0
  if [ "$wine" -eq 0 ]; then
    build_linux
    [ -z "$base" ] || args+=(--base "$base")
    say "running the demo natively"
    "$LINUX_DIR/oravex_demo" "${args[@]}" || status=$?
    return "$status"
  fi

  build_windows
  if [ -n "$base" ]; then
    # The Windows program wants a Windows path; Wine maps / to drive Z:.
    mkdir -p "$base"
    base="$(cd "$base" && pwd)"
    args+=(--base "Z:${base//\//\\}")
  fi
  trap stop_wine EXIT
  start_wine
  say "running the demo under Wine"
  # Oravex.dll sits next to oravex_demo.exe, where Windows looks first.
  "$WINE" "$WINDOWS_DIR/oravex_demo.exe" "${args[@]}" || status=$?
  stop_wine
  return "$status"
}
