#!/usr/bin/env bash
# Builds the Debian packages from a source tree into OUT_DIR, the way a
# package build would on a clean machine, without touching the tree:
#
#   build.sh SOURCE_DIR OUT_DIR [VERSION]
#     OUT_DIR/src/                    a copy of the sources (git's files when
#                                     SOURCE_DIR is a checkout)
#     OUT_DIR/*.deb                   libkrixplug3, libkrixplug-dev,
#                                     krix-switch, krix-vxlan (and -dbgsym)
#     OUT_DIR/build.log               dpkg-buildpackage's output
#
# dpkg-buildpackage writes its results beside the source directory, which is
# why the sources are copied first. With VERSION, the copy's changelog gets
# an entry of that version on top, as an upgrade would. Exits with the
# build's status.
set -u
src=$(cd "${1:?usage: $0 SOURCE_DIR OUT_DIR [VERSION]}" && pwd)
out=${2:?usage: $0 SOURCE_DIR OUT_DIR [VERSION]}
version=${3:-}
mkdir -p "$out/src"
out=$(cd "$out" && pwd)

# A checkout gives exactly its files, with the edits not yet committed; any
# other tree is copied whole, less the build directories.
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
	(cd "$src" && git ls-files -z --cached --others --exclude-standard |
		while IFS= read -r -d '' f; do
			# A file deleted but not yet committed is still listed.
			[ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"
		done | tar --null -T - -cf -) | tar -xf - -C "$out/src"
else
	tar -C "$src" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$out/src"
fi

cd "$out/src" || exit 1
if [ -n "$version" ]; then
	{
		printf 'krix-vxlan (%s) unstable; urgency=medium\n\n  * Test build.\n\n' "$version"
		printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -S Maintainer)" "$(date -R)"
		cat debian/changelog
	} >debian/changelog.new && mv debian/changelog.new debian/changelog
fi
dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1
status=$?
[ $status -eq 0 ] || tail -n 40 "$out/build.log" >&2
exit $status
