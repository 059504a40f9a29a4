#!/usr/bin/env bash
# scripts/testskips on the XML reports of SkipSamples, a binary of tests that pass or skip: skips
# whose message starts with "machine: " are listed by reason and pass, any other skip is named
# with its place in the source and fails the run, and a folder without reports or with a report
# cut short is an error.
# Usage: TestSkipsTest.sh <SkipSamples binary> <scripts/testskips>
set -euo pipefail
samples=$1
testskips=$2
source=$(dirname "$0")/SkipSamples.cpp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Runs the samples the filter selects, writing their report to the given path.
report()
{
    "$samples" --gtest_filter="$1" --gtest_output="xml:$2" >/dev/null
}

# Runs testskips with the arguments after the first two, which must end with the status $1 ($2
# says what is checked); its output goes to $work/out.
expect()
{
    local want=$1 what=$2 got=0
    shift 2
    "$testskips" "$@" >"$work/out" 2>&1 || got=$?
    if [ "$got" -ne "$want" ]; then
        echo "$what: exit status $got, expected $want; output:"
        cat "$work/out"
        status=1
    fi
}

# Checks that the last output has a line that matches the extended regular expression.
expectLine()
{
    if ! grep -qxE -- "$1" "$work/out"; then
        echo "no line matches '$1' in:"
        cat "$work/out"
        status=1
    fi
}

expect 2 "a folder without reports" "$work"
expectLine "no test reports in $work"

report 'SkipSamples.Passes' "$work/passed/suite.xml"
expect 0 "tests that pass" "$work/passed"
expectLine "no test skipped"

# Named as korvat_discover_tests names them: after the suite, after the test for a test in a
# process of its own, and with a registration's prefix in folders below the one named.
report 'SkipSamples.*' "$work/machine/SkipSamples.xml"
report 'SkipSamplesInSetUp.*' "$work/machine/SkipSamplesInSetUp.SkipsBeforeTheBody.xml"
report 'Cases/SkipSamplesCases.*' "$work/machine/portable/Cases/SkipSamplesCases.xml"
expect 0 "skips on the machine" "$work/machine"
cases=portable/Cases/SkipSamplesCases.SkipForOneReason
expectLine "9 skipped on this machine or tree, not checked:"
expectLine "  no <OpenBLAS> & \"friends\" at all: SkipSamples.SkipsOnTheMachineForAnEscapedReason"
expectLine "  no array interface on this machine: SkipSamples.SkipsOnTheMachine, \
SkipSamplesInSetUp.SkipsBeforeTheBody"
expectLine "  one processor: $cases/0, $cases/1, $cases/2, $cases/3 and 2 more"
expect 0 "every test named" --all "$work/machine"
expectLine "  one processor: $cases/0, $cases/1, $cases/2, $cases/3, $cases/4, $cases/5"

# A report of another name: the tests show without a prefix.
report 'SkipSamplesAvoidable.*' "$work/machine/other/avoidable.xml"
expect 1 "skips the run could avoid" "$work/machine"
expectLine "9 skipped on this machine or tree, not checked:"
expectLine "2 skipped for reasons the run could avoid:"
line=$(grep -n 'loaded already' "$source" | cut -d: -f1)
expectLine "  SkipSamplesAvoidable.SkipsForAReasonTheRunCouldAvoid: the module is loaded already; \
run this test in a process of its own \(.*/SkipSamples.cpp:$line\)"
# The prefix counts only at the start of the message.
expectLine "  SkipSamplesAvoidable.NamesTheMachineLater: not the machine's fault machine: it only \
says so later \(.*\)"

head -c 300 "$work/machine/SkipSamples.xml" >"$work/machine/cut.xml"
expect 2 "a report cut short" "$work/machine"
expectLine "unreadable test report $work/machine/cut.xml: .*"

[ $status -ne 0 ] || echo "testskips sorts the skips as expected"
exit $status
