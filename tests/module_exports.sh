#!/bin/sh
# The module a host loads defines one dynamic symbol, and needs no library of
# any host: only the C library (whose unwinder support lives in its loader).
set -eu
module=$1
symbols=$(nm -D --defined-only "$module" | awk '{print $NF}')
if [ "$symbols" != "plugin_descriptor" ]; then
  echo "defined dynamic symbols: $symbols" >&2
  exit 1
fi
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
  case $lib in
    libc.so.* | ld-linux*.so.*) ;;  # the C library and its loader
    *) echo "unexpected NEEDED entry: $lib" >&2; exit 1 ;;
  esac
done
# GNU unique symbols would keep the module mapped after dlclose.
if readelf --dyn-syms -W "$module" | grep -q UNIQUE; then
  echo "module has GNU unique symbols" >&2
  exit 1
fi
echo "exports: $symbols; needs: $needed"
