#!/bin/sh
# An inventory attribute (an extension attribute, a custom fact): prints
# whether a user is at the console in the form inventory tools read,
#   <result>present</result>   a user is logged in at the console
#   <result>absent</result>    nobody is
#   <result>unknown</result>   the check failed or could not find out
# and exits 0 either way. The check's log goes to standard error.
set -u
status=0
"@CUC_INSTALLED_EXAMPLES@/deploy-unless-user-at-console.sh" true || status=$?
case $status in
  75) result=present ;;
  0) result=absent ;;
  *) result=unknown ;;
esac
echo "<result>$result</result>"
