#!/bin/sh
# The manual page as the build ships it: compressed as Debian's tools compress (gzip -9n: best
# compression, neither a file name nor a time stamp, so the same source gives the same bytes), and
# read by groff and by man without a warning, as lintian reads it. What the page says, against the
# client's command table, is corvane_manual_page_test's. Skipped (77) with neither groff nor man.
set -eu
page=$1/packaging/man/corvane.1.gz
[ -f "$page" ] || { echo "not built: $page"; exit 1; }
fail=0
# The gzip header: magic and method, flags (no file name), time stamp, extra flags (2: best).
# shellcheck disable=SC2046  # one word per byte
set -- $(od -An -tu1 -N9 "$page")
[ "$1 $2 $3" = "31 139 8" ] || { echo "not a gzip file: $page"; exit 1; }
[ "$4" = 0 ] || { echo "the gzip header carries flags $4 (a file name?)"; fail=1; }
[ "$5$6$7$8" = 0000 ] || { echo "the gzip header carries a time stamp"; fail=1; }
[ "$9" = 2 ] || { echo "not compressed at gzip's best (-9)"; fail=1; }
gzip -t "$page" || fail=1

checked=0
if command -v groff >/dev/null; then
  checked=1
  warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || { echo "groff warns:"; echo "$warnings"; fail=1; }
fi
if command -v man >/dev/null; then
  checked=1
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "man warns:"; echo "$warnings"; fail=1; }
fi
if [ "$fail" -eq 0 ] && [ "$checked" -eq 0 ]; then
  echo "neither groff nor man is installed: skipped"
  exit 77
fi
exit $fail
