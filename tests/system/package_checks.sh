# shellcheck shell=bash
# shellcheck disable=SC2154 # work and fail are package.sh's
# The package's checks that look at one thing each, for tests/system/package.sh,
# which sources this file after defining fail() and work (its temporary
# directory).

# _heading_ids FILE: the anchors of a Markdown file's headings, as a
# renderer makes them (lower case, punctuation dropped, spaces as hyphens).
_heading_ids() {
  sed -nE 's/^#{1,6} +//p' "$1" | tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# check_doc_links DIR: every relative link of DIR's Markdown files names a
# file in DIR, and a heading of it where it names one.
check_doc_links() {
  local dir=$1 md target path anchor file count=0
  for md in "$dir"/*.md; do
    while IFS= read -r target; do
      [[ $target == *:* ]] && continue
      path=${target%%#*}
      anchor=
      [[ $target == *#* ]] && anchor=${target#*#}
      file=$md
      if [[ -n $path ]]; then
        file=$dir/$path
        [[ -f $file ]] || fail "${md##*/} links to $path, which the package does not ship"
      fi
      if [[ -n $anchor && $file == *.md ]]; then
        _heading_ids "$file" | grep -qxF -- "$anchor" ||
          fail "${md##*/} links to #$anchor, no heading of ${file##*/}"
      fi
      count=$((count + 1))
    done < <(grep -oE '\]\([^) ]+\)' "$md" | sed -E 's/^\]\((.*)\)$/\1/')
  done
  ((count >= 5)) || fail "only $count relative links found in the installed documents"
}

# check_hardening BINARY: built with Debian's hardening and stripped of the
# compiler's notes. hardening-check (devscripts) runs too where it is
# installed; it finds no control-flow mark in a binary that links Debian
# 12's own objects, so that one is left to the flags.
check_hardening() {
  # Read whole before grep: grep -q leaving early would fail the pipe.
  local bin=$1 header segments dynamic symbols sections
  header=$(readelf -hW "$bin") segments=$(readelf -lW "$bin") dynamic=$(readelf -dW "$bin")
  symbols=$(readelf --dyn-syms -W "$bin") sections=$(readelf -SW "$bin")
  grep -qE 'Type: +DYN' <<<"$header" || fail "not a position-independent executable"
  grep -q GNU_RELRO <<<"$segments" || fail "no RELRO segment"
  grep -qE '\((FLAGS|FLAGS_1)\).*\bNOW\b|BIND_NOW' <<<"$dynamic" ||
    fail "not bound at start (BIND_NOW): partial RELRO only"
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "no stack protector"
  grep -qE ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" || fail "no FORTIFY-checked libc functions"
  if grep -qF ' .comment ' <<<"$sections"; then fail "the binary keeps its .comment section"; fi
  if command -v hardening-check >/dev/null 2>&1; then
    hardening-check --nocfprotection "$bin" >"$work/hardening" 2>&1 ||
      fail "hardening-check: $(cat "$work/hardening")"
  fi
}

# check_settings_kept BUILD_DIR: `cmake --install` into a staging root makes
# the settings from the example once, then keeps them whatever their time
# stamp (older, the same as, or newer than the example's), and keeps a link
# in their place, while the example beside them comes back as shipped.
check_settings_kept() {
  local build=$1 stage=$work/stage stamp
  local env=$stage/etc/tarvelin/env example=$stage/etc/tarvelin/env.example
  DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install"; }
  [[ $(stat -c %a "$env") == 600 ]] || fail "cmake --install: env is not 0600"
  cmp -s "$env" packaging/env.example || fail "cmake --install: env is not the example"
  for stamp in 2001-02-03 reference 2099-01-01; do
    printf 'DB_NAME=edited\nDB_PASS=kept-%s\n' "$stamp" >"$env"
    if [[ $stamp == reference ]]; then touch -r packaging/env.example "$env"; else touch -d "$stamp" "$env"; fi
    printf '# changed\n' >>"$example"
    DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1 ||
      { cat "$work/install.log" >&2; fail "cmake --install over an edited env"; }
    grep -qx "DB_PASS=kept-$stamp" "$env" || fail "cmake --install replaced an edited env ($stamp)"
    cmp -s "$example" packaging/env.example || fail "cmake --install left env.example changed"
  done
  rm "$env"
  ln -s /nonexistent/tarvelin-env "$env"
  DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install over a linked env"; }
  [[ $(readlink "$env") == /nonexistent/tarvelin-env ]] || fail "cmake --install replaced a linked env"
}

# check_purge DEB: in a root of its own (dpkg --root; the maintainer scripts
# run outside it with DPKG_ROOT set, so this system's systemd is left
# alone), the package is installed, enabled as an operator does, upgraded
# and purged; the link that enabling made must be gone with it.
check_purge() {
  local deb=$1 root=$work/dpkg-root opts
  local wants=$root/etc/systemd/system/multi-user.target.wants
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  # Its dependencies are this system's, not the empty root's.
  opts=(--root="$root" --force-script-chrootless --force-depends --log=/dev/null)
  ((EUID == 0)) || opts+=(--force-not-root)
  dpkg "${opts[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -i into $root"; }
  [[ ! -e $wants/tarvelin.service ]] || fail "installing enabled the unit"
  systemctl --root="$root" enable tarvelin.service >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "systemctl enable"; }
  [[ -L $wants/tarvelin.service ]] || fail "systemctl enable made no link in $wants"
  dpkg "${opts[@]}" -i "$deb" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -i again (upgrade)"; }
  [[ -L $wants/tarvelin.service ]] || fail "an upgrade disabled the unit"
  dpkg "${opts[@]}" --purge tarvelin >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
  local left
  left=$(find "$root/etc" "$root/var/lib/systemd" -name 'tarvelin*' 2>/dev/null || true)
  [[ -z $left ]] || fail "dpkg --purge left: $left"
}
