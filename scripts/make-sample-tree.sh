#!/usr/bin/env bash
# Builds a sample patch-server tree with three consecutive releases of a
# generated game folder: release 1 with the full package, releases 2 and 3 as
# patches (changed, added and deleted files), and sample news posts with
# pictures (OUT/news-posts) published as the tree's news. Serve it with:
#   <builddir>/tools/kelpatch serve --root OUT/server --port 0
#
# usage: scripts/make-sample-tree.sh [-b BUILDDIR] [-k KEYFILE] [-s SEED] [-x SCALE] [-d DAY] OUT
#   BUILDDIR  build tree holding tools/kelpatch (default: build/debug-asan)
#   KEYFILE   signing key (default: BUILDDIR/dev-keys/patch-signing.key, whose
#             public half is built into that build's launcher)
#   SEED      sample seed (default 1); SCALE multiplies file sizes (default 1)
#   DAY       YYYY-MM-DD of release 3 and the news (default 2026-01-03: the same
#             tree every time); releases 1 and 2 come a day apart before it
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/debug-asan"
key=""
seed=1
scale=1
day=2026-01-03
while getopts "b:k:s:x:d:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    k) key=$OPTARG ;;
    s) seed=$OPTARG ;;
    x) scale=$OPTARG ;;
    d) day=$OPTARG ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,14p' "$0"; exit 2; }
out=$1
kelpatch="$build/tools/kelpatch"
key=${key:-"$build/dev-keys/patch-signing.key"}
[ -x "$kelpatch" ] || { echo "kelpatch nao encontrado em $kelpatch (compile o alvo kelpatch)" >&2; exit 1; }
[ -f "$key" ] || { echo "chave nao encontrada: $key" >&2; exit 1; }
if [ -e "$out" ] && [ -n "$(ls -A "$out")" ]; then
  echo "$out: a pasta nao esta vazia" >&2
  exit 1
fi
mkdir -p "$out"

for release in 1 2 3; do
  game="$out/game-$release"
  "$kelpatch" sample --seed "$seed" --release "$release" --scale "$scale" --out "$game"
  notes="$out/notes-$release.md"
  printf 'Atualização 1.0.%d\n\n- Correções e melhorias do release %d.\n' "$((release - 1))" "$release" > "$notes"
  full=()
  [ "$release" -eq 1 ] && full=(--full)
  # Dates from DAY keep the tree reproducible for a given seed and day.
  date=$(date -u -d "$day - $((3 - release)) days" +%F)
  "$kelpatch" publish --key "$key" --tree "$out/server" --version "1.0.$((release - 1))" --cliver "$release" \
    --notes "$notes" --date "${date}T12:00:00Z" "${full[@]}" "$game"
done
"$kelpatch" sample --news "$out/news-posts" --news-date "$day"
"$kelpatch" publish-news --key "$key" --tree "$out/server" "$out/news-posts"
echo "arvore de exemplo em $out/server (pastas de jogo em $out/game-1..3, posts em $out/news-posts)"
