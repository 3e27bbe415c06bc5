#!/bin/sh
# A PE image moved with --base: the same functions (sizes, blocks, loops,
# sources, names) as at its own base, only at other addresses, which its
# relocated code uses too. Usage: moved_image.sh VANTRO_SIM IMAGE BASE
sim=$1
image=$2
base=$3
rows() { "$sim" functions "$image" "$@" 2> /dev/null | awk 'NR > 2 { print $3, $4, $5, $6, $7, $8 }'; }
at_home=$(rows)
moved=$(rows --base "$base")
if [ -z "$at_home" ] || [ "$at_home" != "$moved" ]; then
  echo "functions differ at base $base:"
  echo "$at_home" > /tmp/moved_image.$$.a; echo "$moved" > /tmp/moved_image.$$.b
  diff /tmp/moved_image.$$.a /tmp/moved_image.$$.b | head -20; rm -f /tmp/moved_image.$$.a /tmp/moved_image.$$.b
  exit 1
fi
# An image under 16 MiB moved to a base of the form 0xHH000000: every start
# has its base's top byte.
starts=$("$sim" functions "$image" --base "$base" 2> /dev/null | awk 'NR > 2 { print substr($1, 1, 4) }' | sort -u)
want=$(echo "$base" | cut -c1-4)
if [ "$starts" != "$want" ]; then
  echo "function starts outside the 16 MiB at $base: $starts"
  exit 1
fi
echo "$(echo "$at_home" | wc -l) functions, the same at $base"
