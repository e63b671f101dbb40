#!/usr/bin/env bash
# Installs velto-relay as a systemd service on this machine: the binary, the
# unit, the socket-buffer sysctl drop-in and the root-only settings file
# holding the relay key; then applies the sysctl values and (re)starts the
# service. Safe to run again: a changed key, port or binary replaces the old
# one, and a run that changes nothing leaves the running relay alone.
#
# With --prefix DIR everything is laid out under DIR instead and nothing on
# the running system is touched (no systemctl, no sysctl).
set -euo pipefail

readonly prog="install.sh"
self="${BASH_SOURCE[0]}"
[[ "$self" == */* ]] || self="./$self"
here="$(cd -- "${self%/*}" && pwd)"
readonly here
readonly repo="${here%/*}"

usage() {
  cat <<USAGE
usage: $prog --key=KEY [--ws-host=URL] [--udp-port=N] [--binary PATH] [--prefix DIR]
       $prog --key-file=FILE ...

  --key=KEY        the relay key (required, or --key-file)
  --key-file=FILE  read the key from the first line of FILE ("-": standard
                   input); keeps the key out of ps and the shell history
  --ws-host=URL    control URL (ws:// or wss://); "--ws-host=" restores the
                   relay's built-in default
  --udp-port=N     UDP port for relay traffic, 1-65535 (default 41000)
  --binary PATH    the relay binary (default: build/velto-relay in the repo)
  --prefix DIR     lay the files out under DIR; touch nothing on this system

Options may be written --opt=value or --opt value. On a re-run, --ws-host and
--udp-port that are not given keep the values of the previous install.
USAGE
}

die_usage() {
  echo "$prog: $*" >&2
  usage >&2
  exit 2
}

die() {
  echo "$prog: $*" >&2
  exit 1
}

# --- arguments -------------------------------------------------------------

key="" key_given=0 key_file="" key_file_given=0
ws_host="" ws_host_given=0
udp_port="" udp_port_given=0
binary="$repo/build/velto-relay"
prefix="" prefix_given=0

while (($# > 0)); do
  arg="$1"
  shift
  case "$arg" in
    -h | --help)
      usage
      exit 0
      ;;
    --*=*)
      name="${arg%%=*}"
      value="${arg#*=}"
      ;;
    --key | --key-file | --ws-host | --udp-port | --binary | --prefix)
      name="$arg"
      (($# > 0)) || die_usage "$name needs a value"
      value="$1"
      shift
      ;;
    *) die_usage "unknown argument: ${arg%%=*}" ;;
  esac
  case "$name" in
    --key) key="$value" key_given=1 ;;
    --key-file) key_file="$value" key_file_given=1 ;;
    --ws-host) ws_host="$value" ws_host_given=1 ;;
    --udp-port) udp_port="$value" udp_port_given=1 ;;
    --binary) binary="$value" ;;
    --prefix) prefix="$value" prefix_given=1 ;;
    *) die_usage "unknown option: $name" ;;
  esac
done
unset arg name value

if ((key_given && key_file_given)); then
  die_usage "give either --key or --key-file, not both"
fi
if ((key_file_given)); then
  [[ -n "$key_file" ]] || die_usage "--key-file needs a file name"
  if [[ "$key_file" == "-" ]]; then
    IFS= read -r key || true
  else
    [[ -r "$key_file" ]] || die "cannot read key file: $key_file"
    IFS= read -r key <"$key_file" || true
  fi
  key="${key%$'\r'}"
  key_given=1
fi
((key_given)) || die_usage "--key is required"

# The values end up single-quoted in an environment file that systemd parses
# and then as single arguments of the relay's command line. Rather than
# escaping, allow only characters that need no quoting rules at all: printable
# ASCII without blanks, quotes, backslash, backquote and dollar. Nothing here
# echoes the key back.
plain_value() {
  [[ "$1" =~ ^[!-~]+$ && "$1" != *[\'\"\\\`\$]* ]]
}

[[ -n "$key" ]] || die_usage "--key is empty"
((${#key} <= 4096)) || die_usage "the key is longer than 4096 characters"
plain_value "$key" ||
  die_usage "the key may contain only printable ASCII characters other than blanks, quotes, backslash, backquote and \$"

if ((ws_host_given)) && [[ -n "$ws_host" ]]; then
  if ! plain_value "$ws_host" || ! [[ "$ws_host" =~ ^wss?://[^/?#]+ ]]; then
    die_usage "--ws-host must be a ws:// or wss:// URL without blanks, quotes, backslash, backquote or \$"
  fi
fi

if ((udp_port_given)); then
  # Plain decimal only: the relay reads a leading 0 as octal.
  if ! [[ "$udp_port" =~ ^[0-9]{1,10}$ ]] || ((10#$udp_port < 1 || 10#$udp_port > 65535)); then
    die_usage "--udp-port must be a number from 1 to 65535"
  fi
  udp_port=$((10#$udp_port))
fi

[[ -f "$binary" && -x "$binary" ]] ||
  die "relay binary not found or not executable: $binary (build it, or pass --binary PATH)"

if ((prefix_given)); then
  [[ -n "$prefix" ]] || die_usage "--prefix needs a directory"
  mkdir -p -- "$prefix"
  root="$(cd -- "$prefix" && pwd -P)"
  [[ "$root" != "/" ]] || die_usage "--prefix / is the live system; leave --prefix out instead"
else
  root=""
  ((EUID == 0)) || die "must run as root (or use --prefix DIR to lay the files out elsewhere)"
  [[ -d /run/systemd/system ]] ||
    die "systemd is not running on this machine (use --prefix DIR to lay the files out only)"
  command -v systemctl >/dev/null || die "systemctl not found"
fi

readonly bin_dest="$root/usr/local/bin/velto-relay"
readonly unit_dest="$root/etc/systemd/system/velto-relay.service"
readonly sysctl_dest="$root/etc/sysctl.d/99-velto-relay.conf"
readonly env_dir="$root/etc/velto-relay"
readonly env_dest="$env_dir/relay.env"

# --- settings kept from the previous install ------------------------------

ws_flag=""
if ((ws_host_given)); then
  [[ -z "$ws_host" ]] || ws_flag="-ws-host=$ws_host"
fi
if [[ -f "$env_dest" ]]; then
  while IFS= read -r line; do
    if [[ "$line" =~ ^VELTO_UDP_PORT=\'([0-9]{1,5})\'$ ]]; then
      old="$((10#${BASH_REMATCH[1]}))"
      if ((!udp_port_given && old >= 1 && old <= 65535)); then udp_port="$old"; fi
    elif [[ "$line" =~ ^VELTO_WS_HOST_FLAG=\'(-ws-host=wss?://[^\']+)\'$ ]]; then
      old="${BASH_REMATCH[1]}"
      if ((!ws_host_given)) && plain_value "$old"; then ws_flag="$old"; fi
    fi
  done <"$env_dest"
  unset line old
fi
[[ -n "$udp_port" ]] || udp_port=41000

# --- files -----------------------------------------------------------------

changed=0
tmp_files=()
cleanup() {
  local f left=()
  for f in "${tmp_files[@]}"; do [[ ! -e "$f" ]] || left+=("$f"); done
  ((${#left[@]} == 0)) || rm -f -- "${left[@]}"
}
trap cleanup EXIT

# As root, everything installed is owned by root; a --prefix run by another
# user keeps that user's ownership.
owner=""
if ((EUID == 0)); then owner="0:0"; fi

# fix_attrs PATH MODE: gives PATH the octal MODE (and root ownership as root),
# touching it only when it differs.
fix_attrs() {
  local path="$1" mode="$2" have
  have="$(stat -c "%a${owner:+:%u:%g}" -- "$path")"
  if [[ "$have" != "$mode${owner:+:$owner}" ]]; then
    chmod "$mode" -- "$path"
    [[ -z "$owner" ]] || chown "$owner" -- "$path"
  fi
}

# install_copy SRC DEST MODE: copies SRC to a temporary file beside DEST with
# its final mode and owner, then renames it over DEST, so a running binary is
# replaced rather than rewritten and no half-written file is ever in place.
# Does nothing but fix_attrs when DEST already has the same content.
install_copy() {
  local src="$1" dest="$2" mode="$3" tmp
  if [[ -f "$dest" ]] && cmp -s -- "$src" "$dest"; then
    fix_attrs "$dest" "$mode"
    return
  fi
  tmp="$(mktemp -- "${dest%/*}/.${dest##*/}.XXXXXX")"
  tmp_files+=("$tmp")
  install -m "$mode" ${owner:+-o 0 -g 0} -- "$src" "$tmp"
  mv -f -- "$tmp" "$dest"
  changed=1
  echo "installed $dest"
}

umask 022
mkdir -p -- "${bin_dest%/*}" "${unit_dest%/*}" "${sysctl_dest%/*}"
install_copy "$binary" "$bin_dest" 755
install_copy "$here/velto-relay.service" "$unit_dest" 644
install_copy "$here/99-velto-relay.conf" "$sysctl_dest" 644

# The settings file. It lives in a root-only directory and is written under
# umask 077 to a temporary file (mktemp creates it 0600) that is renamed into
# place, so at no moment can anyone but root read the key. The key only ever
# goes through bash builtins: no other process sees it in its arguments.
# systemd reads the file as root before the relay drops privileges.
umask 077
mkdir -p -- "$env_dir"
fix_attrs "$env_dir" 700
settings="# velto-relay settings, written by deploy/install.sh; root-only because of the key.
VELTO_RELAY_KEY='$key'
VELTO_UDP_PORT='$udp_port'
VELTO_WS_HOST_FLAG='$ws_flag'
"
current=""
if [[ -f "$env_dest" ]]; then IFS= read -r -d '' current <"$env_dest" || true; fi
if [[ "$current" == "$settings" ]]; then
  fix_attrs "$env_dest" 600
else
  env_tmp="$(mktemp -- "$env_dir/.relay.env.XXXXXX")"
  tmp_files+=("$env_tmp")
  printf '%s' "$settings" >"$env_tmp"
  mv -f -- "$env_tmp" "$env_dest"
  changed=1
  echo "installed $env_dest"
fi
unset settings current
umask 022

shown_url="${ws_flag#-ws-host=}"
echo "settings: udp port $udp_port, control URL ${shown_url:-(built-in default)}"

if ((prefix_given)); then
  echo "laid out under $root; the running system was not touched"
  exit 0
fi

# --- the running system ----------------------------------------------------

# The drop-in sets fixed values, so on a host that already runs with larger
# buffers it would lower them: say so, and leave the running values alone.
lowers=0
for name in rmem_max wmem_max; do
  want="$(sed -nE "s/^net\.core\.$name *= *([0-9]+)$/\1/p" "$sysctl_dest")"
  have=""
  if [[ -r /proc/sys/net/core/$name ]]; then read -r have </proc/sys/net/core/$name || true; fi
  if [[ "$have" =~ ^[0-9]+$ && "$want" =~ ^[0-9]+$ ]] && ((have > want)); then
    echo "$prog: warning: net.core.$name is $have here, more than the $want in $sysctl_dest;" \
      "raise the file's value or it lowers the limit at next boot" >&2
    lowers=1
  fi
done
if ((lowers)); then
  echo "$prog: not applying $sysctl_dest now" >&2
elif ! command -v sysctl >/dev/null; then
  echo "$prog: warning: sysctl not found; $sysctl_dest applies at next boot" >&2
elif ! sysctl -q -p "$sysctl_dest"; then
  echo "$prog: warning: could not apply $sysctl_dest now; it applies at next boot" >&2
fi

systemctl daemon-reload
systemctl enable --quiet velto-relay.service
if ((changed)); then
  systemctl restart velto-relay.service
  echo "velto-relay restarted"
else
  # Nothing changed: start it if it is not running, leave it alone otherwise.
  systemctl start velto-relay.service
  echo "velto-relay unchanged and running"
fi
echo "check it with: systemctl status velto-relay; journalctl -u velto-relay"
