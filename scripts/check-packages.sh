#!/usr/bin/env bash
# Fails when the build, the tests or the programs use something that scripts/debian-packages.txt does
# not bring: a header the compiler read or a library the linker was given that no listed package, nor
# anything a listed package depends on, provides; or a program the tests and the programs start whose
# package is not listed itself. Each finding names the file and its package.
#   scripts/check-packages.sh [BUILD_DIR [PACKAGE_LIST]]   (defaults: build/, after a build, and
#   scripts/debian-packages.txt)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
list="${2:-$root/scripts/debian-packages.txt}"

# Programs started by the programs, the tests and the test peers, found by name on PATH (or given as
# an absolute path). Present on every Debian system, the Essential packages need no line.
programs=(Xvfb xauth xdotool xclip icewm ssh ssh-keygen ssh-agent ssh-add /usr/sbin/sshd openssl xdg-open
          setpriv env sh)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -v '^\s*#' "$list" | grep -v '^\s*$' | sed 's/\s.*//' | sort -u >"$work/listed"

# The listed packages, what they depend on (pre-dependencies and either side of an alternative
# included) and the Essential packages with theirs.
dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" {print $1}' >"$work/essential"
if ! ls /var/lib/apt/lists 2>/dev/null | grep -q _Packages; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q </dev/null >/dev/null
fi
mapfile -t wanted < <(cat "$work/listed" "$work/essential")
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${wanted[@]}" 2>/dev/null |
    sed -n 's/^[ |]*\(Pre\)\{0,1\}Depends: <\{0,1\}\([^ >:]*\).*/\2/p; s/^\([^ <][^ :]*\)$/\1/p' |
    sort -u >"$work/allowed"
sort -u "$work/listed" "$work/essential" "$work/allowed" -o "$work/allowed"

# Every file outside the source and build trees that the compiler read (its dependency records)...
ninja -C "$build" -t deps 2>/dev/null | awk '/^    / {print $1}' >"$work/used.raw"
# ...and every library on a link line: absolute paths, and -lNAME as the compiler finds it.
ninja -C "$build" -t commands 2>/dev/null | grep -E '(^| )-o [^ ]+ .*(\.so|\.a|-l[A-Za-z])' |
    tr ' ' '\n' | grep -E '^(/[^ ]+\.(so|a)(\.[0-9.]+)?|-l[A-Za-z0-9_+.-]+)$' | sort -u >"$work/libs"
while read -r lib; do
    case "$lib" in
        -l*)
            name=${lib#-l}
            found=$(c++ -print-file-name="lib$name.so")
            [ "$found" = "lib$name.so" ] && found=$(c++ -print-file-name="lib$name.a")
            [ "$found" != "lib$name.a" ] && echo "$found" ;;
        *) echo "$lib" ;;
    esac
done <"$work/libs" >>"$work/used.raw"
(cd "$build" && sort -u "$work/used.raw" | xargs -r -d '\n' realpath -m -s) | grep -v -e "^$root/" -e "^$build/" | sort -u \
    >"$work/used"

# Each file's package, asked of dpkg for all files at once. dpkg records a file under the path it was
# unpacked to: with /usr merged a file read under /lib may be recorded under /usr/lib (or the other
# way), and a symbolic link's target under its own name; those are asked in a second round.
owner() {
    { dpkg -S "$1" 2>/dev/null || true; } | sed '/^diversion by/d' | head -1 |
        sed 's/: \/.*//; s/, .*//; s/:[a-z0-9]*$//'
}
ownersOf() { # paths on standard input; "path<TAB>package" out
    xargs -r -d '\n' dpkg -S 2>/dev/null | sed '/^diversion by/d' |
        sed 's/^\([^/]*\): \(\/.*\)$/\2\t\1/; s/\t\([^,\t]*\),.*$/\t\1/; s/:[a-z0-9]*$//' || true
}
ownersOf <"$work/used" | sort -u -t$'\t' -k1,1 >"$work/owned"
cut -f1 "$work/owned" | sort -u | comm -23 "$work/used" - >"$work/left"
# Second round: each file left under its other names, tied back to the name the build used.
while read -r file; do
    for alt in "${file#/usr}" "/usr$file" "$(realpath -m "$file")"; do
        if [ "$alt" != "$file" ]; then printf '%s\t%s\n' "$alt" "$file"; fi
    done
done <"$work/left" | sort -u -t$'\t' -k1,1 >"$work/alternates"
cut -f1 "$work/alternates" | ownersOf | sort -u -t$'\t' -k1,1 >"$work/alternates.owned"
join -t$'\t' "$work/alternates" "$work/alternates.owned" | cut -f2,3 | sort -u -t$'\t' -k1,1 >>"$work/owned"
cut -f1 "$work/owned" | sort -u | comm -23 "$work/used" - >"$work/unowned"

status=0
while IFS=$'\t' read -r file pkg; do
    echo "check-packages: $file comes from $pkg, which scripts/debian-packages.txt does not bring"
    status=1
done < <(awk -F'\t' 'NR == FNR {allowed[$1] = 1; next} !($2 in allowed)' "$work/allowed" "$work/owned" | sort -t$'\t' -k2,2 -k1,1)
while read -r file; do
    echo "check-packages: $file belongs to no Debian package"
    status=1
done <"$work/unowned"

for program in "${programs[@]}"; do
    path=$(command -v "$program" 2>/dev/null || true)
    if [ -z "$path" ]; then
        echo "check-packages: the program $program is not installed"
        status=1
        continue
    fi
    pkg=$(owner "$path")
    [ -n "$pkg" ] || pkg=$(owner "$(realpath "$path")")
    [ -n "$pkg" ] || pkg=$(owner "/usr$path")
    [ -n "$pkg" ] || pkg=$(owner "${path#/usr}")
    if [ -z "$pkg" ]; then
        echo "check-packages: the program $program ($path) belongs to no Debian package"
        status=1
    elif ! grep -qxF "$pkg" "$work/listed" && ! grep -qxF "$pkg" "$work/essential"; then
        echo "check-packages: the program $program ($path) comes from $pkg, which scripts/debian-packages.txt does not name"
        status=1
    fi
done

if [ $status -eq 0 ]; then
    echo "check-packages: $(wc -l <"$work/used") files and ${#programs[@]} programs, all from listed packages"
fi
exit $status
