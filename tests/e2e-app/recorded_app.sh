#!/bin/sh
# The program that WebKit's WebDriver starts in the application tests: it runs the application and keeps
# what the driver does not tell, in the folder DOVRA_APP_RECORD: the process id ("pid"), its output with
# the pages' console ("console") and the exit status ("status", written once the program has gone). A signal to this script
# is passed on, so the driver's stop still ends the application.
record="${DOVRA_APP_RECORD:?DOVRA_APP_RECORD must name a folder}"
trap 'kill -TERM "$pid" 2>/dev/null' TERM INT HUP
"${DOVRA_APP:?DOVRA_APP must name the program}" "$@" >"$record/console" 2>&1 &
pid=$!
echo "$pid" >"$record/pid.part" && mv "$record/pid.part" "$record/pid"
# A trapped signal interrupts the wait while the program still runs (or is not yet reaped): wait again.
while :; do
  wait "$pid"
  status=$?
  kill -0 "$pid" 2>/dev/null || break
done
echo "$status" >"$record/status.part" && mv "$record/status.part" "$record/status"
