#!/usr/bin/env bash
# The shipped VST3 module as a file: its dynamic symbol table defines the VST3 entry points and
# nothing else, and it carries no debug information itself but names the separate file that
# holds it, which exists and matches the module's build id.
# Usage: ModuleFileTest.sh <module .so> <debug directory>
set -euo pipefail
module=$1
debugDir=$2
status=0

exported=$(nm -D --defined-only "$module" | awk '{ print $NF }' | sort | tr '\n' ' ')
expected="GetPluginFactory ModuleEntry ModuleExit "
if [ "$exported" != "$expected" ]; then
    echo "the module exports more or less than the VST3 entry points:"
    nm -D --defined-only "$module" | awk '{ print $NF }' | grep -vxE 'GetPluginFactory|ModuleEntry|ModuleExit' |
        head -n 40 || true
    echo "missing: $(for s in $expected; do grep -qw "$s" <<<"$exported" || echo -n "$s "; done)"
    status=1
fi

sections=$(readelf --section-headers --wide "$module")
if grep -qE '\.debug_(info|line|str)' <<<"$sections"; then
    echo "the module carries debug information"
    status=1
fi
if ! grep -q '\.gnu_debuglink' <<<"$sections"; then
    echo "the module names no debug file (.gnu_debuglink)"
    status=1
fi

buildId=$(readelf --notes "$module" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
debugFile="$debugDir/.build-id/${buildId:0:2}/${buildId:2}.debug"
if [ -z "$buildId" ] || [ ! -f "$debugFile" ]; then
    echo "no debug file for build id '$buildId' in $debugDir"
    status=1
else
    link=$(readelf --string-dump=.gnu_debuglink "$module" | sed -n 's/^ *\[ *0\] *//p')
    if [ "$link" != "$(basename "$debugFile")" ]; then
        echo "the module's debug link names '$link', not $(basename "$debugFile")"
        status=1
    fi
    if ! readelf --section-headers --wide "$debugFile" | grep -q '\.debug_info'; then
        echo "$debugFile holds no debug information"
        status=1
    fi
fi
[ $status -ne 0 ] || echo "module exports only the VST3 entry points; debug information in $debugFile"
exit $status
