#!/usr/bin/env bash
# An install into a scratch prefix, and programs built against it: with
# pkg-config (shared, and fully static with --static) and with a CMake
# project's find_package(tlm) (tlm::tlm and tlm::tlm_static). Each program
# asks a server that is not there and must report "no answer"; the shared
# ones must load libtlm.so.5 from the prefix, the static ones must not.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR CMAKE CXX
source "$(dirname "$0")/lib.sh"
build="$1" source_dir="$2" cmake="$3" cxx="$4"
prefix="$scratch/prefix"
consumer="$source_dir/tests/packaging/consumer"
# Nothing listens on the discard port of the loopback.
no_server="127.0.0.1:9"

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "cmake --install"; }

# The files the consumers and the service need, wherever the library
# directory is (lib, or a multiarch directory under /usr).
pc="$(find "$prefix" -name tlm.pc -path '*/pkgconfig/*')"
[ -n "$pc" ] || fail "no pkgconfig/tlm.pc under the prefix"
libdir="$(dirname "$(dirname "$pc")")"
for f in sbin/tlmd bin/tlm include/tlm/tlm.h include/tlm/tlm_c.h share/man/man8/tlmd.8.gz share/man/man5/tlmd-packs.5.gz share/man/man5/tlmd-usage.5.gz \
  share/man/man1/tlm.1.gz lib/systemd/system/tlmd.service lib/systemd/system/tlm-serve.service \
  etc/logrotate.d/tlmd \
  "etc/tlmd/Orva LM.ini"; do
  [ -e "$prefix/$f" ] || fail "missing from the install: $f"
done
for f in libtlm.a libtlm.so libtlm.so.5 cmake/tlm/tlmConfig.cmake \
  cmake/tlm/tlmConfigVersion.cmake cmake/tlm/tlmTargets.cmake; do
  [ -e "$libdir/$f" ] || fail "missing from the library directory: $f"
done
objdump -p "$libdir/libtlm.so" | grep -Eq 'SONAME +libtlm\.so\.5$' || fail "libtlm.so lacks SONAME libtlm.so.5"

# The unit and the logrotate entry name what this prefix holds, and logrotate
# rotates the very log the installed INI file names.
unit="$prefix/lib/systemd/system/tlmd.service"
expect_line "$unit" "^ExecStart=$prefix/sbin/tlmd$"
expect_line "$unit" '^ExecReload=/bin/kill -HUP \$MAINPID$'
expect_line "$unit" '^Restart=on-failure$'
expect_line "$unit" '^RestartPreventExitStatus=255$'
log_file="$(sed -n 's/^LogFile=//p' "$prefix/etc/tlmd/Orva LM.ini")"
[ "$log_file" = "$prefix/var/log/tlmd/tlmd.log" ] || fail "the INI file's LogFile is $log_file"
expect_line "$prefix/etc/logrotate.d/tlmd" "^$log_file \{$"
expect_line "$prefix/etc/logrotate.d/tlmd" 'systemctl reload tlmd\.service'

# The unit as systemd reads it, and a forced rotation by logrotate with the
# entry as installed, but run as this user instead of tlmd: the log moves to
# tlmd.log.1, a new empty one takes its place, and the reload it asks for is
# quiet when the service does not run.
serve_unit="$prefix/lib/systemd/system/tlm-serve.service"
expect_line "$serve_unit" "^ExecStart=$prefix/bin/tlm serve --listen \\\$\{TLM_SERVE_LISTEN\}$"
expect_line "$serve_unit" "^EnvironmentFile=-$prefix/etc/tlmd/tlm-serve.env$"
expect_line "$serve_unit" '^DynamicUser=yes$'
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify tlmd.service"
  systemd-analyze verify "$serve_unit" || fail "systemd-analyze verify tlm-serve.service"
fi
if command -v logrotate >/dev/null; then
  me="$(id -un) $(id -gn)"
  sed "s/^\([[:space:]]*\(su\|create 0640\)\) tlmd tlmd\$/\1 $me/" "$prefix/etc/logrotate.d/tlmd" \
    >"$scratch/logrotate.conf"
  [ "$(grep -c " $me\$" "$scratch/logrotate.conf")" -eq 2 ] ||
    fail "the logrotate entry does not rotate and create as tlmd"
  echo "a line" >"$log_file"
  logrotate --force --state "$scratch/logrotate.state" "$scratch/logrotate.conf" \
    >"$scratch/logrotate.log" 2>&1 || { cat "$scratch/logrotate.log"; fail "logrotate"; }
  [ -s "$scratch/logrotate.log" ] && { cat "$scratch/logrotate.log"; fail "logrotate said something"; }
  [ "$(cat "$log_file.1")" = "a line" ] && [ -f "$log_file" ] && [ ! -s "$log_file" ] ||
    fail "logrotate did not rotate $log_file"
fi

run_consumer() {
  local program="$1" out
  out="$("$program" "$no_server")" || fail "$program: not the no-answer status: $out"
  echo "$(basename "$program"): $out"
}
# Shared builds load libtlm.so.5; static ones link nothing of it.
expect_shared() {
  readelf -d "$1" | grep -q 'Shared library: \[libtlm\.so\.5\]' || fail "$1 does not load libtlm.so.5"
}
expect_static() {
  if readelf -d "$1" 2>/dev/null | grep -q 'libtlm'; then fail "$1 loads libtlm"; fi
}

# pkg-config, against this prefix and the system's own files (libtlm
# requires libsodium's), never another install of tlm.
system_pc="$(pkg-config --variable pc_path pkg-config)"
export PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$libdir/pkgconfig:$system_pc"
[ "$(pkg-config --modversion tlm)" = "$(sed -n 's/^Version: //p' "$pc")" ] || fail "pkg-config --modversion"
# shellcheck disable=SC2046  # pkg-config's output is a list of words
"$cxx" -std=c++20 -o "$scratch/pc_shared" "$consumer/consumer.cc" $(pkg-config --cflags --libs tlm) ||
  fail "build with pkg-config --cflags --libs tlm"
expect_shared "$scratch/pc_shared"
LD_LIBRARY_PATH="$libdir" run_consumer "$scratch/pc_shared"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -static -o "$scratch/pc_static" "$consumer/consumer.cc" \
  $(pkg-config --static --cflags --libs tlm) 2>"$scratch/static.log" ||
  { cat "$scratch/static.log"; fail "build with pkg-config --static"; }
readelf -d "$scratch/pc_static" 2>&1 | grep -q 'NEEDED' && fail "pc_static is not static"
run_consumer "$scratch/pc_static"

# find_package(tlm) in a CMake project.
"$cmake" -S "$consumer" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; fail "find_package(tlm)"; }
"$cmake" --build "$scratch/cmake" >>"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; fail "build with tlm::tlm"; }
expect_shared "$scratch/cmake/consumer_shared"
expect_static "$scratch/cmake/consumer_static"
run_consumer "$scratch/cmake/consumer_shared"
run_consumer "$scratch/cmake/consumer_static"
echo "install, pkg-config and find_package consumers: ok"
