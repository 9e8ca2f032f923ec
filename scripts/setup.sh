# Shared set-up of scripts/demo, scripts/test and scripts/bench (sourced, not run).
# Installs what a fresh Debian machine lacks (as root), then configures and
# builds a preset. Quick when everything is already there.

QVL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

qvl_log() { printf '%s\n' "$*" >&2; }

qvl_have_toolchains() {
    command -v cmake >/dev/null && command -v ninja >/dev/null &&
        command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null &&
        command -v xvfb-run >/dev/null &&
        [ -d /usr/src/googletest/googletest ] &&
        [ -e /usr/lib/i386-linux-gnu/libsqlite3.so ] &&
        echo 'int main(){return 0;}' | g++ -m32 -x c++ - -o /tmp/qvl-m32-probe 2>/dev/null
}

qvl_install_packages() {
    if qvl_have_toolchains; then
        return 0
    fi
    if [ "$(id -u)" != 0 ]; then
        qvl_log "missing build tools; run once as root to install them"
        return 1
    fi
    qvl_log "installing build tools (i386 architecture, multilib g++, mingw-w64, wine, a virtual X display, googletest, sqlite)"
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends \
        cmake ninja-build g++ g++-multilib mingw-w64 wine wine32 xvfb xauth googletest \
        libsqlite3-dev libsqlite3-dev:i386 python3 >/dev/null
    qvl_have_toolchains
}

# The PostgreSQL server programs, for the test that loads qvl's export into a throw-away server
# (it is skipped, and says so, where they are missing). Installed when missing and run as root;
# a failed install is only reported.
qvl_install_postgres() {
    if command -v initdb >/dev/null || ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
        return 0
    fi
    if [ "$(id -u)" != 0 ]; then
        qvl_log "no PostgreSQL server programs; the PostgreSQL export test will be skipped"
        return 0
    fi
    qvl_log "installing the PostgreSQL server programs (for the export test)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        postgresql postgresql-client >/dev/null ||
        qvl_log "installing PostgreSQL failed; the PostgreSQL export test will be skipped"
}

# Wine keeps its settings in a prefix directory; this checkout's is build/wine (WINEPREFIX, when
# set, is used instead). Nothing goes to the home directory. The first start creates the prefix,
# which takes a few seconds.
qvl_prepare_wine() {
    export WINEDEBUG=-all
    if [ -z "${WINEPREFIX:-}" ]; then
        export WINEPREFIX="$QVL_ROOT/build/wine"
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        qvl_log "creating the wine prefix $WINEPREFIX (once, a few seconds)"
        mkdir -p "$WINEPREFIX"
        wineboot -i >/dev/null 2>&1 || true
    fi
}

# qvl_build <preset> [targets...]
qvl_build() {
    local preset=$1
    shift
    local dir="$QVL_ROOT/build/$preset"
    if [ ! -f "$dir/build.ninja" ]; then
        cmake --preset "$preset" -S "$QVL_ROOT" >"$QVL_ROOT/build/configure-$preset.log" 2>&1 || {
            cat "$QVL_ROOT/build/configure-$preset.log" >&2
            return 1
        }
    fi
    # No new compile starts while the machine's load is above its core count, so several
    # builds side by side share the cores (and the memory) instead of piling up.
    local ninja=(-l "$(nproc 2>/dev/null || echo 2)")
    if [ -n "${QVL_KEEP_GOING:-}" ]; then ninja+=(-k 0); fi
    if [ $# -gt 0 ]; then
        cmake --build "$dir" --target "$@" -- "${ninja[@]}"
    else
        cmake --build "$dir" -- "${ninja[@]}"
    fi
}
