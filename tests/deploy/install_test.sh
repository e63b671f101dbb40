#!/usr/bin/env bash
# Runs deploy/install.sh --prefix into a temporary root with a dummy relay
# binary and checks what it lays out: the unit, the sysctl drop-in, the
# root-only settings file with the key, re-runs, rejected values and usage
# errors. As root it also runs a server install (no --prefix) in a private
# mount namespace with stub systemctl and sysctl. Touches nothing outside its
# temporary directory.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="${here%/tests/deploy}"
install_sh="$src/deploy/install.sh"

work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
root="$work/root"
bin="$work/velto-relay"
printf '#!/bin/sh\necho dummy relay\n' >"$bin"
chmod 0755 "$bin"

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}

out="$work/out"
# run ARGS...: runs install.sh into the temporary root, output in $out; sets rc.
run() {
  bash "$install_sh" --binary "$bin" --prefix "$root" "$@" >"$out" 2>&1
  rc=$?
}

mode_of() { stat -c %a -- "$1"; }
env_file="$root/etc/velto-relay/relay.env"
unit="$root/etc/systemd/system/velto-relay.service"
conf="$root/etc/sysctl.d/99-velto-relay.conf"
# Builtins only: each check that forks costs noticeable time on slow machines.
slurp() { text=""; IFS= read -r -d '' text <"$1" || true; }
env_has() { slurp "$env_file" && [[ $'\n'"$text" == *$'\n'"$1"$'\n'* ]]; }
not_in_output() { slurp "$out" && [[ "$text" != *"$1"* ]]; }
lacks() { ! grep -q "$@"; }

# --- usage errors, before anything exists ---------------------------------

run
check "missing --key exits 2" test "$rc" -eq 2
check "missing --key says so" grep -q -- "--key is required" "$out"
check "usage error installs nothing" test ! -e "$env_file"

run --key=k --bogus=1
check "unknown option exits 2" test "$rc" -eq 2
run --key
check "--key without value exits 2" test "$rc" -eq 2
bash "$install_sh" --help >"$out" 2>&1
check "--help exits 0 with usage" grep -q "^usage:" "$out"

bash "$install_sh" --key=k --binary "$work/nonexistent" --prefix "$root" >"$out" 2>&1
check "missing binary exits 1" test $? -eq 1
check "missing binary installs nothing" test ! -e "$env_file"

# Without --prefix only root may install; anyone else is stopped before any
# change. (Never exercised as root here: that would install for real.)
if ((EUID != 0)); then
  bash "$install_sh" --key=k --binary /bin/true >"$out" 2>&1
  rc=$?
elif command -v setpriv >/dev/null; then
  # The checkout may sit in a directory only root can enter (mktemp -d), so
  # the unprivileged user runs a readable copy of the script.
  nobody_dir=$(mktemp -d)
  chmod 755 "$nobody_dir"
  install -m 0644 "$install_sh" "$nobody_dir/install.sh"
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    bash "$nobody_dir/install.sh" --key=k --binary /bin/true >"$out" 2>&1
  rc=$?
  rm -rf "$nobody_dir"
else
  rc=skip
fi
if [[ "$rc" != skip ]]; then
  check "non-root system install exits 1" test "$rc" -eq 1
  check "non-root system install says why" grep -q "must run as root" "$out"
fi

# --- first install ---------------------------------------------------------

key1="vr_first-KEY.0123+/=~:@%^,"
run --key="$key1"
check "install exits 0" test "$rc" -eq 0
check "binary installed" cmp -s "$bin" "$root/usr/local/bin/velto-relay"
check "binary mode 755" test "$(mode_of "$root/usr/local/bin/velto-relay")" = 755
check "unit installed" cmp -s "$src/deploy/velto-relay.service" "$unit"
check "unit mode 644" test "$(mode_of "$unit")" = 644
check "sysctl drop-in installed" cmp -s "$src/deploy/99-velto-relay.conf" "$conf"
check "settings directory mode 700" test "$(mode_of "$root/etc/velto-relay")" = 700
check "settings file mode 600" test "$(mode_of "$env_file")" = 600
if ((EUID == 0)); then
  check "settings file owned by root" test "$(stat -c %u:%g -- "$env_file")" = 0:0
fi
check "key written" env_has "VELTO_RELAY_KEY='$key1'"
check "default port written" env_has "VELTO_UDP_PORT='41000'"
check "no ws-host flag by default" env_has "VELTO_WS_HOST_FLAG=''"
check "key not echoed" not_in_output "$key1"
check "no temporary files left" test -z "$(find "$root" -name '.*' -print -quit)"
# Every line is a comment or NAME='value' with nothing systemd would reinterpret.
check "settings file lines are plain" \
  test -z "$(grep -vE "^(#.*|[A-Z_]+='[!-&(-~]*')$" "$env_file")"

# The unit's promises the operator relies on.
for line in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
  PrivateTmp=yes ProtectKernelTunables=yes Restart=on-failure \
  EnvironmentFile=/etc/velto-relay/relay.env; do
  check "unit has $line" grep -qx -- "$line" "$unit"
done
check "unit restricts address families" \
  grep -qxE "RestrictAddressFamilies=AF_INET AF_INET6( AF_UNIX)?" "$unit"
check "unit sets LimitNOFILE" grep -qE "^LimitNOFILE=[0-9]+$" "$unit"
check "unit passes the key as one argument" \
  grep -qE '^ExecStart=/usr/local/bin/velto-relay -key=\$\{VELTO_RELAY_KEY\} .*-udp-port=\$\{VELTO_UDP_PORT\}' "$unit"
check "unit must not hide /proc/stat" lacks -- "^ProcSubset=pid" "$unit"
for name in net.core.rmem_max net.core.wmem_max; do
  value="$(sed -nE "s/^$name *= *([0-9]+)$/\1/p" "$conf")"
  check "$name at least 8 MiB" test "${value:-0}" -ge 8388608
done

# --- re-runs ---------------------------------------------------------------

inode="$(stat -c %i -- "$env_file")"
run --key="$key1"
check "same arguments again exit 0" test "$rc" -eq 0
check "same arguments leave the settings file alone" test "$(stat -c %i -- "$env_file")" = "$inode"
check "same arguments install nothing" not_in_output "installed"

run --key=second_key --ws-host=wss://relay.example.test/ws?region=eu --udp-port=041001
check "new key exits 0" test "$rc" -eq 0
check "new key replaces the old" env_has "VELTO_RELAY_KEY='second_key'"
check "old key gone" lacks -F -- "$key1" "$env_file"
check "one key line" test "$(grep -c '^VELTO_RELAY_KEY=' "$env_file")" = 1
check "ws-host written as flag" env_has "VELTO_WS_HOST_FLAG='-ws-host=wss://relay.example.test/ws?region=eu'"
check "port written in plain decimal" env_has "VELTO_UDP_PORT='41001'"
check "settings file still mode 600" test "$(mode_of "$env_file")" = 600

run --key=third_key
check "key rotation keeps port" env_has "VELTO_UDP_PORT='41001'"
check "key rotation keeps ws-host" env_has "VELTO_WS_HOST_FLAG='-ws-host=wss://relay.example.test/ws?region=eu'"
run --key=third_key --ws-host= --udp-port=41000
check "empty --ws-host restores the built-in default" env_has "VELTO_WS_HOST_FLAG=''"
check "port changed back" env_has "VELTO_UDP_PORT='41000'"

printf 'from_file_key\r\nsecond line\n' >"$work/keyfile"
run --key-file="$work/keyfile"
check "--key-file reads the first line" env_has "VELTO_RELAY_KEY='from_file_key'"
bash "$install_sh" --binary "$bin" --prefix "$root" --key-file - <<<"stdin_key" >"$out" 2>&1
check "--key-file - reads standard input" env_has "VELTO_RELAY_KEY='stdin_key'"
run --key=a --key-file="$work/keyfile"
check "--key with --key-file exits 2" test "$rc" -eq 2

# --- values that could break out of the settings file ----------------------

# shellcheck disable=SC2016 # the dollars and backquotes are the point
bad_keys=(
  $'evil\nVELTO_UDP_PORT=1' "evil'quote" 'evil"quote' 'evil\backslash' 'evil$VAR'
  'evil`cmd`' 'evil key' $'evil\ttab' $'evil\rcr' "" "$(printf 'k%.0s' {1..4097})"
)
for k in "${bad_keys[@]}"; do
  run --key="$k"
  check "bad key $(printf %q "${k:0:20}") exits 2" test "$rc" -eq 2
  if [[ -n "$k" ]]; then
    check "bad key $(printf %q "${k:0:20}") not echoed" not_in_output "${k:0:20}"
  fi
  check "bad key $(printf %q "${k:0:20}") leaves the key" env_has "VELTO_RELAY_KEY='stdin_key'"
done
for p in 0 65536 -1 abc 1e3 " 80" 99999; do
  run --key=k --udp-port="$p"
  check "bad port '$p' exits 2" test "$rc" -eq 2
done
# shellcheck disable=SC2016
for u in http://x "wss://a b" "wss://x'" 'wss://x$y' wss:// relay.example.test; do
  run --key=k --ws-host="$u"
  check "bad ws-host '$u' exits 2" test "$rc" -eq 2
done
check "rejected values changed nothing" env_has "VELTO_RELAY_KEY='stdin_key'"

# --- a real install, inside a private mount namespace ------------------------

# Runs install.sh without --prefix, as on a server, but with /etc and
# /usr/local overlaid by scratch directories, a fresh /run that claims systemd
# is up, and systemctl and sysctl replaced by stubs that log their arguments.
# Any mount failing stops the run before install.sh starts (set -e), so the
# real system is never written to.
sys="$work/sys"
mkdir -p "$sys"/{etc-up,etc-wk,local-up,local-wk,bin}
for stub in systemctl sysctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$stub" "$sys" >"$sys/bin/$stub"
  chmod 0755 "$sys/bin/$stub"
done
sysrun() {
  : >"$sys/calls"
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m bash -c '
    set -e
    mount --make-rprivate /
    mount -t overlay -o "lowerdir=/etc,upperdir=$0/etc-up,workdir=$0/etc-wk" overlay /etc
    mount -t overlay -o "lowerdir=/usr/local,upperdir=$0/local-up,workdir=$0/local-wk" overlay /usr/local
    mount -t tmpfs tmpfs /run
    mkdir -p /run/systemd/system
    echo "namespace ready"
    PATH="$0/bin:$PATH" exec bash "$@"
  ' "$sys" "$install_sh" --binary "$bin" "$@" >"$out" 2>&1
  rc=$?
}
calls_have() { grep -qxF -- "$1" "$sys/calls"; }

if ((EUID == 0)) && unshare -m true 2>/dev/null; then
  sysrun --key=server_key_1
  if grep -qx "namespace ready" "$out"; then
    check "server install: exit 0" test "$rc" -eq 0
    check "server install: settings in /etc" \
      grep -qxF "VELTO_RELAY_KEY='server_key_1'" "$sys/etc-up/velto-relay/relay.env"
    check "server install: settings mode 600" \
      test "$(mode_of "$sys/etc-up/velto-relay/relay.env")" = 600
    check "server install: binary in /usr/local/bin" cmp -s "$bin" "$sys/local-up/bin/velto-relay"
    check "server install: unit in /etc/systemd/system" \
      cmp -s "$src/deploy/velto-relay.service" "$sys/etc-up/systemd/system/velto-relay.service"
    # Skipped (with a warning) on a host whose limits are already higher.
    if ! grep -q "not applying" "$out"; then
      check "server install: sysctl applied" \
        calls_have "sysctl -q -p /etc/sysctl.d/99-velto-relay.conf"
    fi
    check "server install: daemon-reload" calls_have "systemctl daemon-reload"
    check "server install: enabled" calls_have "systemctl enable --quiet velto-relay.service"
    check "server install: restarted" calls_have "systemctl restart velto-relay.service"
    check "server install: key not echoed" not_in_output "server_key_1"

    sysrun --key=server_key_1
    check "server re-run: exit 0" test "$rc" -eq 0
    check "server re-run: no restart" lacks -F "restart" "$sys/calls"
    check "server re-run: started if stopped" calls_have "systemctl start velto-relay.service"

    sysrun --key=server_key_2
    check "server new key: restarted" calls_have "systemctl restart velto-relay.service"
    check "server new key: written" \
      grep -qxF "VELTO_RELAY_KEY='server_key_2'" "$sys/etc-up/velto-relay/relay.env"
  else
    echo "private mount namespace not usable here; server install not exercised:" >&2
    cat "$out" >&2
  fi
else
  echo "not root or no unshare; server install not exercised"
fi

# --- the unit as systemd reads it ------------------------------------------

if command -v systemd-analyze >/dev/null; then
  # Point ExecStart at the dummy binary so verify can check it exists.
  mkdir -p "$work/verify"
  sed "s|/usr/local/bin/velto-relay|$root/usr/local/bin/velto-relay|" "$unit" \
    >"$work/verify/velto-relay.service"
  SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$work/verify/velto-relay.service" >"$out" 2>&1
  check "systemd-analyze verify passes" test $? -eq 0
  # Unknown keys and bad values are only warnings: any output is a failure.
  check "systemd-analyze verify has no complaints" test ! -s "$out"
  [[ -s "$out" ]] && cat "$out" >&2
else
  echo "systemd-analyze not found; unit not verified"
fi

echo "$passed passed, $failed failed"
((failed == 0))
