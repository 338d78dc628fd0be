#!/bin/sh
# A managed-software installer's preflight script: its exit status tells
# the installer to go ahead (0) or to skip this run (anything else).
#   exit 0   nobody is at the console: proceed
#   exit 1   a user is at the console, or the check failed: skip, and try
#            again on a later run
# The reason is on standard output, the check's log on standard error.
set -u
status=0
"@CUC_INSTALLED_EXAMPLES@/deploy-unless-user-at-console.sh" true || status=$?
case $status in
  0) echo "preflight: nobody is at the console; proceeding" ;;
  75) echo "preflight: skipping, a user is logged in at the console" ;;
  *) echo "preflight: skipping, the console check failed (status $status)" ;;
esac
[ "$status" -eq 0 ]
