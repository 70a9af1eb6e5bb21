#!/usr/bin/env bash
# Installs a built physiotrends package with apt-get, runs the example's analysis with the
# installed commands in a scratch folder, and removes the package again, whatever happened.
#
#   usage: packaging/checkpackage.sh PACKAGE.deb   (from the top of the project, as root or with sudo)
set -euo pipefail
[ $# = 1 ] && [ -f "$1" ] || { echo "usage: packaging/checkpackage.sh PACKAGE.deb" >&2; exit 2; }
deb=$(readlink -f "$1")
examples=$(cd "$(dirname "$0")/../examples" && pwd)

as=()
[ "$(id -u)" = 0 ] || as=(sudo)
apt=("${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q)
if dpkg-query -W -f '${Status}' physiotrends 2>/dev/null | grep -q 'install ok installed'; then
  echo "checkpackage: physiotrends is installed already; remove it first (apt-get remove physiotrends)" >&2
  exit 2
fi

scratch=$(mktemp -d)
cleanup() {
  local status=$?
  set +x
  cd /
  rm -rf "$scratch"
  "${apt[@]}" remove physiotrends >/dev/null || { echo "checkpackage: could not remove the package" >&2; status=1; }
  ! dpkg-query -W -f '${Status}' physiotrends 2>/dev/null | grep -q 'install ok installed' ||
    { echo "checkpackage: physiotrends is still installed" >&2; status=1; }
  [ "$status" = 0 ] && echo "checkpackage: installed, ran and removed $(basename "$deb")"
  exit "$status"
}
trap cleanup EXIT

dpkg-deb --field "$deb" Package Version Depends Recommends
"${apt[@]}" install --no-install-recommends "$deb"

# The example's pipeline with the commands on PATH, not the build's.
cp "$examples"/example.hea "$examples"/example.dat "$scratch/"
cd "$scratch"
set -x
[ "$(command -v leadscan)" = /usr/bin/leadscan ]
leadscan example out-
grep -qx 'samplingfreq 250' out-channelsinform.txt
grep -qx 'signalnumsamples 15000' out-channelsinform.txt
leadexport example 0 | trendstrip - 250 10 15000
[ "$(wc -l < powersignalnobase.txt)" = 11 ]
head -n 1 powersignalnobase.txt | grep -qx '0.023922 '
man -w leadscan
man -w leadexport
man -w trendstrip
physiotrends-database --help
[ -f /usr/share/physiotrends/workflow/Snakefile ]
# The Python module, where the package has it: Debian's (in /usr/lib/python3/dist-packages, its
# file named with the ABI tag of the python3 the package depends on, with its stub and marker),
# found by Debian's interpreter from anywhere, and giving the floats the installed leadexport
# prints.
if dpkg -L physiotrends | grep -q '/physiotrends/_core\..*\.so$'; then
  suffix=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  for file in __init__.py __init__.pyi py.typed "_core$suffix"; do
    dpkg -L physiotrends | grep -qx "/usr/lib/python3/dist-packages/physiotrends/$file"
  done
  version=$(/usr/bin/python3 -c 'import sys; print("%d.%d %d.%d" % (3, sys.version_info[1], 3, sys.version_info[1] + 1))')
  dpkg-deb --field "$deb" Depends | grep -q "python3 (>= ${version% *}), python3 (<< ${version#* }), python3-numpy"
  ! dpkg -L physiotrends | grep -q '/python3\.[0-9]*/'

  leadexport example 0 > ecg.txt
  (cd / && /usr/bin/python3 -c 'import numpy, physiotrends, sys
samples = physiotrends.read(sys.argv[1] + "/example", 0)
assert (samples == numpy.loadtxt(sys.argv[1] + "/ecg.txt", dtype=numpy.float32)).all()' "$scratch")
fi
if command -v snakemake >/dev/null; then
  mkdir db && cp example.hea example.dat db/
  physiotrends-database db results --jobs 2
  grep -q '^example,ok,' results/records.csv
fi
set +x
