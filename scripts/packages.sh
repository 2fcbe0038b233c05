# Sourced by the set-up scripts: what they share in talking to Debian's archive.

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the packages of a list that are missing.
#   install_missing_packages TAG PACKAGE...
# TAG starts the progress and error lines. A failed `apt-get update` stops the set-up:
# it leaves stale or empty package lists, and the install would then fail with a
# misleading "unable to locate package".
install_missing_packages() {
  local tag=$1
  shift
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "$tag: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! as_root apt-get update -qq; then
    echo "$tag: apt-get update failed; fix the apt sources or the network and run again" >&2
    exit 1
  fi
  if ! as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    echo "$tag: cannot install ${missing[*]} from Debian's archive" >&2
    exit 1
  fi
}

# Prepares a private apt state under DIR for one suite of Debian's archive, so that a
# package or a source package can be fetched without touching the system's apt
# configuration, and sets private_apt_options for apt-get and apt-cache to use it.
#   private_apt_state DIR deb|deb-src SUITE [COMPONENTS]
# COMPONENTS is the archive areas to list, "main" unless given (e.g. "main non-free").
private_apt_state() {
  local dir=$1 type=$2 suite=$3 components=${4:-main}
  local name=$suite
  [ "$type" = deb-src ] && name=$suite-src
  mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial"
  cat > "$dir/parts/$name.sources" <<SOURCES
Types: $type
URIs: http://deb.debian.org/debian
Suites: $suite
Components: $components
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  private_apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/parts"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
    -o Dir::State::status=/dev/null -o APT::Architecture=amd64
    -o APT::Sandbox::User=root)
}
