# What each failing test printed about its failure, out of a CTest log written with its output on failure:
# the assertions that failed (each with the lines up to the next line of GoogleTest's own) and any figures,
# or the block's last lines when the test ended without an assertion (a crash, a timeout).
function flush() {
  if (name == "") return
  print "--- " name
  if (kept == 0) for (i = (n > 12 ? n - 11 : 1); i <= n; i++) print "  " block[i]
  else for (i = 1; i <= kept; i++) print "  " keep[i]
  name = ""
}
/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^ +Start [0-9]+: / || /^[0-9]+% tests passed/ {
  flush()
  # A result line ends in how the test ended: "Passed", "***Failed", "***Timeout", "***Skipped"...
  if ($0 ~ /^ *[0-9]+\/[0-9]+ Test +#/ && $0 !~ /(Passed|\*\*\*Skipped) +[0-9.]+ sec$/) {
    name = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name); sub(/ \.+/, " ", name)
    n = 0; kept = 0; in_failure = 0
  }
  next
}
name != "" {
  block[++n] = $0
  if ($0 ~ /: Failure$/) in_failure = 1
  else if ($0 ~ /^\[ /) in_failure = 0
  if ((in_failure || $0 ~ /^\[ figures \]/) && kept < 40) keep[++kept] = $0
}
END { flush() }
