# Sourced by the fetch scripts: unpacks one of Debian's source packages, with Debian's
# patches applied. apt checks the download against Debian's signed indexes; no prebuilt
# binary is used. Needs root the first time (a deb-src entry, apt-get).
#   unpack_debian_source PACKAGE DIR   leaves the tree in DIR/src and its version in
#                                      DEBIAN_SOURCE_VERSION

unpack_debian_source() {
    local package=$1 dir=$2
    export DEBIAN_FRONTEND=noninteractive
    # Debian's source packages, beside the binary ones this machine already takes.
    if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
        local codename
        codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
        cat >/etc/apt/sources.list.d/qavlin-sources.sources <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
        apt-get update -qq
    fi
    dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q "ok installed" ||
        apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
    (
        cd "$dir"
        # _apt cannot write here; the download is still checked against the signed index.
        apt-get source -qq --download-only "$package" 2>&1 | grep -v 'unsandboxed' || true
        # Its maintainer's signature needs Debian's keyring, which this machine need not
        # have; the files were checked by apt already. What it says is shown only when it
        # fails.
        dpkg-source -x "$package"_*.dsc src >/dev/null 2>unpack.log || { cat unpack.log >&2; exit 1; }
    ) || return 1
    DEBIAN_SOURCE_VERSION=$(cd "$dir" && ls "$package"_*.dsc | sed "s/^${package}_//; s/\.dsc\$//")
}
