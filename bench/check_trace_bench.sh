#!/bin/sh
# Runs the trace benchmark once and checks that the replayed text matches the trace's end.
# Exit 77 (skipped) when the trace is not there.
bench="$1"
trace="$2"
if [ ! -f "$trace" ]; then
  echo "trace not found, skipping: $trace"
  exit 77
fi
out=$("$bench" "$trace" --repeat 1) || { echo "benchmark failed"; exit 1; }
echo "$out"
echo "$out" | grep -q '"matches_end":true' || { echo "text does not match endContent"; exit 1; }
echo "$out" | grep -q '"roundtrip_ok":true' || { echo "snapshot or update round trip lost text"; exit 1; }
final=$(echo "$out" | sed -n 's/.*"final_chars":\([0-9]*\).*/\1/p')
merged=$(echo "$out" | sed -n 's/.*"merged_chars":\([0-9]*\).*/\1/p')
[ -n "$final" ] && [ "$merged" = "$((final * 2))" ] || { echo "merge of two replicas lost text"; exit 1; }
