#!/usr/bin/env bash
# Builds and tests Oravex for both targets: liboravex.so (Linux, g++) and
# Oravex.dll (Windows x86-64, mingw-w64), whose tests run under Wine.
#
#   ./run.sh test [--linux-only | --windows-only]   build, check, run the suites
#   ./run.sh build [--linux-only | --windows-only]  configure and build only
#   ./run.sh demo [--base DIR] [--items N] [--wine] ...  the two-process demo
#   ./run.sh bench [--json FILE] [--wine] ...       benchmarks (Linux build;
#                                                   --wine: under Wine, no goals)
#   ./run.sh package                                release artifacts, both targets
#   ./run.sh crash [--seed N] [--points M] [--wine] a longer power-loss campaign
#   ./run.sh --help                                 every command and option
#
# ORAVEX_BUILD_DIR moves the build tree (default: build/ in the repository).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD_ROOT="${ORAVEX_BUILD_DIR:-$ROOT/build}"
LINUX_DIR="$BUILD_ROOT/linux"
WINDOWS_DIR="$BUILD_ROOT/windows"
JOBS="$(nproc 2>/dev/null || echo 4)"

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
# Our own prefix, so that a run never depends on (or changes) ~/.wine.
export WINEPREFIX="$BUILD_ROOT/wineprefix"
export WINEDEBUG=-all
# No Wine dialogs or desktop integration on a headless machine.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"

PACKAGES=(cmake g++ make googletest libssl-dev g++-mingw-w64-x86-64-posix
  wine64 pkg-config clang libclang-rt-14-dev libbenchmark-dev libsqlite3-dev
  python3 python3-venv dpkg-dev llvm-14 lintian man-db)

# Only OS DLLs may be imported: the C++ runtime is linked in statically.
ALLOWED_DLL_IMPORTS="kernel32.dll bcrypt.dll msvcrt.dll"

# usage [STATUS]: the commands and every option; on standard output for
# --help (status 0), else on standard error.
usage() {
  local status="${1:-2}"
  {
    echo "usage: $0 COMMAND [OPTIONS]"
    echo "  test  [--linux-only | --windows-only]   build, check and run the suites"
    echo "  build [--linux-only | --windows-only]   configure and build only"
    echo "  demo  [--base DIR] [--items N] [--batch N] [--channel NAME]"
    echo "        [--crash-after N] [--wine]         the two-process demo; --wine runs"
    echo "                                         the Windows build under Wine"
    echo "  bench [--json FILE] [--rounds N] [--only GROUP] [--smoke] [--wine]"
    echo "                                         benchmarks of the Linux build"
    echo "  package                                release artifacts of both targets"
    echo "                                         in build/packages"
    echo "  crash [--seed N] [--points M] [--wine]  the power-loss simulation with seed"
    echo "                                         N and M random crash runs per loss"
    echo "                                         choice and workload"
    echo "  --help                                 this text"
  } >&"$([ "$status" -eq 0 ] && echo 1 || echo 2)"
  exit "$status"
}

# refuse MESSAGE: names what was refused, then shows the usage.
refuse() {
  echo "$0: $*" >&2
  usage 2
}

say() { printf '==> %s\n' "$*"; }

install_missing_packages() {
  local missing=()
  local package
  for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
        grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  say "installing missing packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
    "${missing[@]}"
}

configure_linux() {
  # Release code with assertions kept on (no -DNDEBUG).
  # The Windows tree is named for the test of logs that cross platforms.
  cmake -S "$ROOT" -B "$LINUX_DIR" -DCMAKE_BUILD_TYPE=Release \
    -DORAVEX_WINDOWS_BUILD_DIR="$WINDOWS_DIR" \
    -DCMAKE_C_FLAGS_RELEASE="-O2" -DCMAKE_CXX_FLAGS_RELEASE="-O2"
}

configure_windows() {
  cmake -S "$ROOT" -B "$WINDOWS_DIR" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release
}

build_linux() {
  say "building Linux target in $LINUX_DIR"
  configure_linux
  cmake --build "$LINUX_DIR" -j"$JOBS"
}

build_windows() {
  say "building Windows target in $WINDOWS_DIR"
  configure_windows
  cmake --build "$WINDOWS_DIR" -j"$JOBS"
}

# The names the .def file exports, one per line, sorted.
def_exports() {
  awk '/^EXPORTS/ { on = 1; next } on && NF { print $1 }' \
    "$ROOT/src/oravex.def" | sort
}

check_windows_binary() {
  local dll="$WINDOWS_DIR/Oravex.dll"
  local dump
  dump="$(x86_64-w64-mingw32-objdump -p "$dll")"
  local ok=0
  local name
  while read -r name; do
    [ -n "$name" ] || continue
    case " $ALLOWED_DLL_IMPORTS " in
      *" ${name,,} "*) ;;
      *)
        echo "Oravex.dll imports $name (only $ALLOWED_DLL_IMPORTS allowed)" >&2
        ok=1
        ;;
    esac
  done < <(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')

  # Export names follow the "[Ordinal/Name Pointer] Table" heading.
  local exported
  exported="$(printf '%s\n' "$dump" |
    awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
         on && /^[[:space:]]*\[[[:space:]]*[0-9]+\]/ { print $NF; next }
         on { on = 0 }' | sort)"
  if [ "$exported" != "$(def_exports)" ]; then
    echo "Oravex.dll exports differ from src/oravex.def:" >&2
    diff <(def_exports) <(printf '%s\n' "$exported") >&2 || true
    ok=1
  fi
  if [ "$ok" -eq 0 ]; then
    say "Oravex.dll: imports and exports as expected"
  fi
  return "$ok"
}

check_linux_binary() {
  local so="$LINUX_DIR/liboravex.so"
  local stray
  stray="$(nm -D --defined-only "$so" | awk '{ print $NF }' |
    grep -v '^OX_' || true)"
  if [ -n "$stray" ]; then
    echo "liboravex.so exports symbols other than OX_*:" >&2
    printf '  %s\n' $stray >&2
    return 1
  fi
  say "liboravex.so: only OX_ symbols exported"
}

WINESERVER_STARTED=0

start_wine() {
  mkdir -p "$WINEPREFIX"
  # One persistent server for the whole run, so that every test process
  # joins it instead of starting and tearing down its own.
  if "$WINESERVER" -p; then
    WINESERVER_STARTED=1
  else
    say "a wineserver for $WINEPREFIX is already running; using it"
  fi
  # The first program of a new server starts the session's services, which
  # inherit its output: run as a test, it would keep ctest's pipe open until
  # the time-out. So wineboot goes first, with its output elsewhere; on the
  # first run it also creates the prefix, which takes a while.
  local init=()
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "creating the Wine prefix in $WINEPREFIX"
    init=(-i)
  fi
  "$WINE" wineboot "${init[@]}" </dev/null >/dev/null 2>&1
}

stop_wine() {
  if [ "$WINESERVER_STARTED" -eq 1 ]; then
    WINESERVER_STARTED=0
    "$WINESERVER" -k >/dev/null 2>&1 || true
  fi
}

# summarize_suite LABEL LOG STATUS: keeps ctest's summary line of a suite
# for the end, with the tests it skipped by name, which that line counts
# among those passed.
summarize_suite() {
  local label="$1" log="$2" status="$3" summary skipped
  summary="$(grep -E 'tests passed|No tests were found' "$log" | tail -n 1 || true)"
  [ -n "$summary" ] || summary="no summary (ctest exited with $status)"
  skipped="$(sed -n -E 's/^.*Test +#[0-9]+: ([^ ]+) .*\*\*\*Skipped.*$/\1/p' "$log" |
    sort | paste -sd ' ' -)"
  if [ -n "$skipped" ]; then
    summary="$summary; skipped: $skipped"
  fi
  SUMMARIES+=("$label: $summary")
}

# Runs one suite with ctest; keeps its summary line for the end.
run_suite() {
  local label="$1" dir="$2" log
  log="$(mktemp)"
  say "running the $label suite"
  local status=0
  (cd "$dir" && ctest --output-on-failure -j"$JOBS") 2>&1 | tee "$log" ||
    status=$?
  summarize_suite "$label" "$log" "$status"
  rm -f "$log"
  return "$status"
}

# Builds what the demo needs (the library, the demo, oxlog for its hints)
# and runs it: natively, or with --wine the Windows build under Wine. The
# demo's exit code is the result.
run_demo() {
  local wine=0 base="" args=()
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --wine) wine=1 ;;
      --base | --items | --batch | --channel | --crash-after)
        [ "$#" -ge 2 ] || refuse "demo: $1 needs a value"
        # Named before the build; the demo checks the ranges.
        case "$1" in
          --items | --batch | --crash-after)
            [[ "$2" =~ ^[1-9][0-9]*$ ]] ||
              refuse "demo: $1: \"$2\" is not a positive number"
            ;;
        esac
        if [ "$1" = --base ]; then
          base="$2"
        else
          args+=("$1" "$2")
        fi
        shift
        ;;
      -h | --help) usage 0 ;;
      *) refuse "demo: unknown option $1" ;;
    esac
    shift
  done

  local targets=(--target oravex_demo --target oxlog)
  local status=0
  if [ "$wine" -eq 0 ]; then
    say "building the demo in $LINUX_DIR"
    configure_linux
    cmake --build "$LINUX_DIR" -j"$JOBS" "${targets[@]}"
    [ -z "$base" ] || args+=(--base "$base")
    say "running the demo natively"
    ORAVEX_DEMO_COMMAND="$0 demo" \
      "$LINUX_DIR/oravex_demo" "${args[@]}" || status=$?
    return "$status"
  fi

  say "building the demo in $WINDOWS_DIR"
  configure_windows
  cmake --build "$WINDOWS_DIR" -j"$JOBS" "${targets[@]}"
  if [[ "$base" =~ ^[A-Za-z]:[\\/] ]]; then
    # Already a Windows path, as the demo prints it: used as it is.
    args+=(--base "$base")
  elif [ -n "$base" ]; then
    # The Windows program wants a Windows path; Wine maps / to drive Z:.
    mkdir -p "$base"
    base="$(cd "$base" && pwd)"
    args+=(--base "Z:${base//\//\\}")
  fi
  trap stop_wine EXIT
  start_wine
  say "running the demo under Wine"
  # Oravex.dll sits next to oravex_demo.exe, where Windows looks first.
  ORAVEX_DEMO_COMMAND="$0 demo --wine" \
    "$WINE" "$WINDOWS_DIR/oravex_demo.exe" "${args[@]}" || status=$?
  stop_wine
  return "$status"
}

# The bench counts system calls per call on the kernel's syscall-entry
# tracepoint, whose id tracefs gives; as root, mount it where a distribution
# would if it is not there. Elsewhere the bench says why it counts none.
mount_tracefs() {
  local dir=/sys/kernel/tracing
  [ -e "$dir/events/raw_syscalls/sys_enter/id" ] && return 0
  [ -e /sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id ] && return 0
  [ "$(id -u)" -eq 0 ] && [ -d "$dir" ] || return 0
  say "mounting tracefs on $dir, for the system-call counts"
  mount -t tracefs nodev "$dir" 2>/dev/null ||
    echo "$0: could not mount tracefs; no system-call counts" >&2
}

# Benchmarks of the Linux build; arguments go to oravex_bench (--json FILE,
# --rounds N, --only NAME, --smoke). With --wine the Windows build of the
# harness runs under Wine instead: a sanity check that it builds and runs
# against Oravex.dll, with no goals (Wine's file and mutex calls are not
# Windows' own).
run_bench() {
  local wine=0 args=()
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --wine) wine=1 ;;
      --json | --only)
        [ "$#" -ge 2 ] || refuse "bench: $1 needs a value"
        args+=("$1" "$2")
        shift
        ;;
      --rounds)
        [ "$#" -ge 2 ] || refuse "bench: --rounds needs a value"
        [[ "$2" =~ ^[1-9][0-9]*$ ]] ||
          refuse "bench: --rounds: \"$2\" is not a positive number"
        args+=("$1" "$2")
        shift
        ;;
      --smoke) args+=("$1") ;;
      -h | --help) usage 0 ;;
      *) refuse "bench: unknown option $1" ;;
    esac
    shift
  done

  local status=0
  if [ "$wine" -eq 0 ]; then
    build_linux
    mount_tracefs
    say "running the benchmarks"
    "$LINUX_DIR/bench/oravex_bench" "${args[@]}" || status=$?
    return "$status"
  fi

  # A tree of its own, so that the harness's smoke test does not join the
  # Windows suite of ./run.sh test.
  local bench_dir="$BUILD_ROOT/windows-bench"
  say "building the Windows benchmarks in $bench_dir"
  cmake -S "$ROOT" -B "$bench_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DORAVEX_BUILD_BENCH=ON
  cmake --build "$bench_dir" -j"$JOBS" --target oravex_bench
  local i
  for i in "${!args[@]}"; do
    if [ "${args[$i]}" = "--json" ]; then
      # The Windows program wants a Windows path; Wine maps / to drive Z:.
      local json="${args[$((i + 1))]}"
      mkdir -p "$(dirname "$json")"
      json="$(cd "$(dirname "$json")" && pwd)/$(basename "$json")"
      args[$((i + 1))]="Z:${json//\//\\}"
    fi
  done
  trap stop_wine EXIT
  start_wine
  say "running the benchmarks under Wine (sanity check, no goals)"
  "$WINE" "$bench_dir/bench/oravex_bench.exe" "${args[@]}" || status=$?
  stop_wine
  return "$status"
}

# Release artifacts of both targets, with the version of CMakeLists.txt:
# the Linux tarball and the three Debian packages (CPack), the Windows zip
# and its symbols zip, with a checksum file over them all.
run_package() {
  [ "$#" -eq 0 ] || refuse "package: unknown option $1"
  build_linux
  build_windows
  local out="$BUILD_ROOT/packages"
  rm -rf "$out"
  mkdir -p "$out"
  say "packaging the Linux target"
  (cd "$LINUX_DIR" && cpack -B "$out")
  rm -rf "$out/_CPack_Packages"
  say "packaging the Windows target"
  cmake -DOUTPUT_DIR="$out" -P "$WINDOWS_DIR/package_windows.cmake"
  (cd "$out" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
  say "artifacts in $out:"
  ls -l "$out"
}

# The power-loss simulation of the suite (PowerLossTest) with another seed
# and more random crash runs; natively, or with --wine the Windows build.
run_crash() {
  local wine=0 seed=1 points=200
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --wine) wine=1 ;;
      --seed | --points)
        [ "$#" -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] ||
          refuse "crash: $1 needs a number"
        if [ "$1" = "--seed" ]; then seed="$2"; else points="$2"; fi
        shift
        ;;
      *) refuse "crash: unknown option $1" ;;
    esac
    shift
  done
  export ORAVEX_CRASH_SEED="$seed" ORAVEX_CRASH_POINTS="$points"
  local filter='--gtest_filter=*PowerLossTest*'
  say "power-loss campaign: seed $seed, $points random crash runs per choice"
  local status=0
  if [ "$wine" -eq 0 ]; then
    build_linux
    "$LINUX_DIR/tests/oravex_tests" "$filter" || status=$?
    return "$status"
  fi
  build_windows
  trap stop_wine EXIT
  start_wine
  "$WINE" "$WINDOWS_DIR/tests/oravex_tests.exe" "$filter" || status=$?
  stop_wine
  return "$status"
}

# ---- Sanitizer and fuzz stages (Linux) ----

# ctest entries that are not cases of oravex_tests: they need targets that
# the sanitizer builds leave out.
SANITIZER_EXCLUDE='^(packaging_|python_|readme_|logs_cross_platforms|example_host|oxlog_command_line|demo\.|reference_example)'
# The multi-threaded and multi-process cases, for ThreadSanitizer.
TSAN_TESTS='Stress|Thread|Concurrent|ChannelMutex|MutexTest|ProcessTest|Crash'

write_sanitizer_suppressions() {
  local dir="$1"
  # A child role ends holding the channel mutex on purpose, with its handle
  # still open, so that the parent meets an abandoned mutex.
  printf 'leak:ChildRole_hold_channel_mutex\n' >"$dir/lsan.supp"
  # ThreadSanitizer does not intercept pthread_mutex_clocklock, so it takes
  # every release of a named mutex for the unlock of an unlocked mutex.
  # Only that report is silenced; races are still reported.
  printf 'mutex:posix_mutex.cc\n' >"$dir/tsan.supp"
}

# Builds oravex_tests with -fsanitize=$2 in $BUILD_ROOT/$1 and runs its
# cases, or only those matching $3.
run_sanitizer_suite() {
  local label="$1" sanitize="$2" filter="${3:-}"
  local dir="$BUILD_ROOT/$label"
  say "building the $label suite (-fsanitize=$sanitize) in $dir"
  if ! cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DORAVEX_SANITIZE="$sanitize" -DORAVEX_BUILD_BENCH=OFF ||
     ! cmake --build "$dir" -j"$JOBS" --target oravex_tests; then
    SUMMARIES+=("$label: build FAILED")
    return 1
  fi
  write_sanitizer_suppressions "$dir"
  say "running the $label suite"
  local status=0 log
  log="$(mktemp)"
  (cd "$dir" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS="suppressions=$dir/lsan.supp" \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$dir/tsan.supp" \
    ctest --output-on-failure -j"$JOBS" -E "$SANITIZER_EXCLUDE" \
      ${filter:+-R "$filter"}) 2>&1 | tee "$log" || status=$?
  summarize_suite "$label" "$log" "$status"
  rm -f "$log"
  return "$status"
}

# libFuzzer targets (clang), each run for a bounded time from the seeds
# that make_fuzz_seeds writes. A crashing input is kept under artifacts/.
FUZZ_SECONDS="${ORAVEX_FUZZ_SECONDS:-30}"

run_fuzzers() {
  local dir="$BUILD_ROOT/fuzz"
  say "building the fuzz targets in $dir"
  if ! CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORAVEX_BUILD_FUZZERS=ON \
      -DORAVEX_BUILD_TESTS=OFF -DORAVEX_BUILD_BENCH=OFF ||
     ! cmake --build "$dir" -j"$JOBS" --target oravex_fuzzers ||
     ! { rm -rf "$dir/seeds" && "$dir/fuzz/make_fuzz_seeds" "$dir/seeds"; }; then
    SUMMARIES+=("fuzz: build FAILED")
    return 1
  fi
  mkdir -p "$dir/artifacts"
  local status=0 ran=0 target
  for target in "$dir"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    local name corpus
    name="$(basename "$target")"
    corpus="$dir/corpus/$name"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    say "fuzzing $name for ${FUZZ_SECONDS}s"
    # Event-log records are 2152 bytes: room for a header and 18 of them.
    if ! "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
        -rss_limit_mb=2048 -max_len=40000 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$name-" \
        "$corpus" "$dir/seeds/${name#fuzz_}"; then
      status=1
      SUMMARIES+=("fuzz: $name FAILED (input in $dir/artifacts)")
    fi
    ran=$((ran + 1))
  done
  if [ "$ran" -ne 4 ]; then
    SUMMARIES+=("fuzz: $ran of 4 targets built")
    return 1
  fi
  [ "$status" -ne 0 ] || SUMMARIES+=("fuzz: 4 targets, ${FUZZ_SECONDS}s each, clean")
  return "$status"
}

main() {
  local command="${1:-}"
  [ -n "$command" ] || refuse "no command given"
  shift
  case "$command" in
    -h | --help | help) usage 0 ;;
    demo)
      install_missing_packages
      run_demo "$@"
      return
      ;;
    bench)
      install_missing_packages
      run_bench "$@"
      return
      ;;
    package)
      install_missing_packages
      run_package "$@"
      return
      ;;
    crash)
      install_missing_packages
      run_crash "$@"
      return
      ;;
  esac
  local linux=1 windows=1
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --linux-only) windows=0 ;;
      --windows-only) linux=0 ;;
      -h | --help) usage 0 ;;
      *) refuse "$command: unknown option $1" ;;
    esac
    shift
  done
  [ "$linux" -eq 1 ] || [ "$windows" -eq 1 ] ||
    refuse "$command: --linux-only and --windows-only leave nothing to do"

  case "$command" in
    build)
      install_missing_packages
      [ "$linux" -eq 0 ] || build_linux
      [ "$windows" -eq 0 ] || build_windows
      ;;
    test)
      install_missing_packages
      [ "$linux" -eq 0 ] || build_linux
      [ "$windows" -eq 0 ] || build_windows

      local failed=0
      SUMMARIES=()
      if [ "$windows" -eq 1 ]; then
        # Up before the Linux suite, whose test of logs that cross
        # platforms runs the Windows build too.
        trap stop_wine EXIT
        start_wine
      fi
      if [ "$linux" -eq 1 ]; then
        if check_linux_binary; then
          SUMMARIES+=("linux exports: only OX_ symbols")
        else
          SUMMARIES+=("linux exports: FAILED")
          failed=1
        fi
        run_suite linux "$LINUX_DIR" || failed=1
        run_sanitizer_suite asan address,undefined || failed=1
        run_sanitizer_suite tsan thread "$TSAN_TESTS" || failed=1
        run_fuzzers || failed=1
      fi
      if [ "$windows" -eq 1 ]; then
        if check_windows_binary; then
          SUMMARIES+=("windows imports and exports: as expected")
        else
          SUMMARIES+=("windows imports and exports: FAILED")
          failed=1
        fi
        run_suite windows "$WINDOWS_DIR" || failed=1
        stop_wine
      fi

      say "summary"
      printf '  %s\n' "${SUMMARIES[@]}"
      if [ "$failed" -ne 0 ]; then
        say "FAILED"
        exit 1
      fi
      say "all passed"
      ;;
    *) refuse "unknown command $command" ;;
  esac
}

main "$@"
