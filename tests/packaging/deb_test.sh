#!/usr/bin/env bash
# The Debian package made from the build tree by CPack: its control fields,
# its files (laid out under /usr, /etc and /var), its conffiles (every file
# under /etc, and dpkg reads them so), its maintainer scripts, and lintian
# when that is installed (errors fail, warnings are printed). Skips without
# dpkg-deb.
#
# usage: deb_test.sh BUILD_DIR CPACK
source "$(dirname "$0")/lib.sh"
build="$1" cpack="$2"
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed: skipped"; exit "$SKIP"; }

(cd "$build" && "$cpack" -G DEB --config CPackConfig.cmake -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
debs=("$scratch"/out/tlmd_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single tlmd_*.deb"
deb="${debs[0]}"

# Control fields.
dpkg-deb --field "$deb" >"$scratch/control"
for field in '^Package: tlmd$' '^Section: net$' '^Maintainer: .+ <.+@.+>$' '^Description: .+' \
  '^Version: [0-9]+\.[0-9]+\.[0-9]+' '^Architecture: [a-z0-9]+$'; do
  expect_line "$scratch/control" "$field"
done
# Depends is worked out only where dpkg-shlibdeps is at hand.
if command -v dpkg-shlibdeps >/dev/null; then
  expect_line "$scratch/control" '^Depends: .*libc6.*libsystemd0'
fi

# The files, by path ("./usr/sbin/tlmd" and so on; a name may hold blanks).
dpkg-deb --contents "$deb" | sed -E 's/^([^ ]+ +){5}//; s/ -> .*//' >"$scratch/contents"
for path in ./usr/sbin/tlmd ./usr/bin/tlm ./usr/include/tlm/tlm.h ./usr/include/tlm/tlm_c.h \
  ./usr/lib/systemd/system/tlmd.service ./usr/lib/systemd/system/tlm-serve.service \
  ./usr/lib/sysusers.d/tlmd.conf \
  ./usr/share/man/man8/tlmd.8.gz ./usr/share/man/man5/tlmd-packs.5.gz ./usr/share/man/man5/tlmd-usage.5.gz ./usr/share/man/man1/tlm.1.gz ./usr/share/doc/tlmd/copyright \
  "./etc/tlmd/Orva LM.ini" ./etc/tlmd/packs.txt ./etc/tlmd/reservations.txt \
  ./etc/logrotate.d/tlmd ./var/lib/tlmd/data/ ./var/log/tlmd/; do
  grep -qxF -- "$path" "$scratch/contents" || fail "the package lacks $path"
done
for pattern in '/libtlm\.so\.5$' '/libtlm\.a$' '/pkgconfig/tlm\.pc$' '/cmake/tlm/tlmConfig\.cmake$'; do
  expect_line "$scratch/contents" "^\./usr/lib(/.*)?$pattern"
done

# The unit runs the packaged server with the packaged configuration.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/tlmd.service >"$scratch/unit"
expect_line "$scratch/unit" '^ExecStart=/usr/sbin/tlmd$'
expect_line "$scratch/unit" '^Environment=TLMD_CONFIG_DIR=/etc/tlmd$'
expect_line "$scratch/unit" '^StateDirectory=tlmd$'
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/tlm-serve.service \
  >"$scratch/serve-unit"
expect_line "$scratch/serve-unit" '^ExecStart=/usr/bin/tlm serve --listen \$\{TLM_SERVE_LISTEN\}$'
expect_line "$scratch/serve-unit" '^EnvironmentFile=-/etc/tlmd/tlm-serve.env$'

# conffiles lists exactly the files under /etc.
mkdir "$scratch/control.d"
dpkg-deb --control "$deb" "$scratch/control.d"
sed -n 's|^\./etc/\(.*[^/]\)$|/etc/\1|p' "$scratch/contents" | sort >"$scratch/etc_files"
sort "$scratch/control.d/conffiles" >"$scratch/conffiles"
diff -u "$scratch/etc_files" "$scratch/conffiles" || fail "conffiles is not the list of files under /etc"
for script in postinst prerm postrm; do
  [ -x "$scratch/control.d/$script" ] || fail "no executable $script"
  sh -n "$scratch/control.d/$script" || fail "$script is not valid sh"
done

# What the maintainer scripts run, for each way dpkg calls them: they run
# with PATH holding only stubs that log their command lines, so nothing on
# this machine is touched (a command without a stub is not found and fails
# the script). getent finds no user tlmd. systemctl is asked only where
# systemd runs, so its lines are expected only when it runs here.
stubs="$scratch/stubs"
mkdir "$stubs"
for c in systemd-sysusers useradd getent chown chgrp chmod systemctl rm tlm; do
  printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n[ %s != getent ]\n' "$c" "$c" >"$stubs/$c"
  chmod +x "$stubs/$c"
done
systemd=false
[ -d /run/systemd/system ] && systemd=true
run_script() {  # expected-lines script args...
  local expected="$1" script="$2"
  shift 2
  : >"$scratch/stub.log"
  STUB_LOG="$scratch/stub.log" PATH="$stubs" /bin/sh "$scratch/control.d/$script" "$@" ||
    fail "$script $* failed"
  local want="$expected"
  $systemd || want="$(grep -v '^systemctl ' <<<"$expected" || true)"
  [ "$(cat "$scratch/stub.log")" = "$want" ] ||
    fail "$script $*: ran"$'\n'"$(cat "$scratch/stub.log")"$'\n'"instead of"$'\n'"$want"
}
owners='chown tlmd:tlmd /var/lib/tlmd /var/lib/tlmd/data /var/log/tlmd
chgrp root /etc/tlmd
chmod 0755 /etc/tlmd
tlm keygen /etc/tlmd/admin.key
chown tlmd:tlmd /etc/tlmd/admin.key'
run_script "systemd-sysusers /usr/lib/sysusers.d/tlmd.conf
$owners
systemctl daemon-reload" postinst configure ""
run_script "systemd-sysusers /usr/lib/sysusers.d/tlmd.conf
$owners
systemctl daemon-reload
systemctl try-restart tlmd.service tlm-serve.service" postinst configure 5.0.4
run_script "systemctl stop tlmd.service tlm-serve.service" prerm remove
run_script "" prerm upgrade 5.0.6
run_script "systemctl daemon-reload" postrm remove
run_script "rm -f /etc/systemd/system/multi-user.target.wants/tlmd.service /etc/systemd/system/multi-user.target.wants/tlm-serve.service
rm -f /etc/tlmd/admin.key
rm -rf /var/log/tlmd /var/lib/tlmd
systemctl daemon-reload" postrm purge
run_script "" postrm upgrade 5.0.6
# Without systemd-sysusers the user is made by useradd.
rm "$stubs/systemd-sysusers"
run_script "getent passwd tlmd
useradd --system --user-group --home-dir /var/lib/tlmd --no-create-home --shell /usr/sbin/nologin tlmd
$owners
systemctl daemon-reload" postinst configure ""
expect_line "$scratch/control.d/triggers" '^activate-noawait ldconfig$'

# dpkg itself reads the conffiles as paths (the INI file's name holds a
# blank): unpacked into an empty root, the package lists each of them.
# Unpacking runs no maintainer script (the package has no preinst); it needs
# root to give the files their owners.
if [ "$(id -u)" -eq 0 ]; then
  root="$scratch/root"
  mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
  : >"$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-depends --unpack "$deb" >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg --unpack into an empty root"; }
  dpkg --root="$root" --status tlmd | sed -n 's/^ \(\/etc\/.*\) [^ ]*$/\1/p' | sort >"$scratch/dpkg_conffiles"
  diff -u "$scratch/conffiles" "$scratch/dpkg_conffiles" || fail "dpkg reads other conffiles"
  # A new conffile waits beside its place until the package is configured.
  [ -f "$root/etc/tlmd/Orva LM.ini.dpkg-new" ] || fail "dpkg did not unpack the INI file"
else
  echo "not root: the unpack by dpkg is left out"
fi

# lintian, when installed. The default Maintainer address is a placeholder
# (TLMD_PACKAGE_MAINTAINER sets a real one), so its host is not held against
# it.
if command -v lintian >/dev/null; then
  suppress=()
  if grep -q '^Maintainer: .*@localhost>$' "$scratch/control"; then
    suppress=(--suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog)
  fi
  lintian "${suppress[@]}" "$deb" >"$scratch/lintian" 2>&1 || true
  grep -v 'running with root privileges' "$scratch/lintian" || true
  if grep -q '^E: ' "$scratch/lintian"; then fail "lintian reports errors"; fi
else
  echo "lintian is not installed: not run"
fi
echo "Debian package $(basename "$deb"): ok"
