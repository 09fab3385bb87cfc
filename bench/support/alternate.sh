# Sourced by the benches: the two sides of a comparison take turns, run by run, and each keeps its
# best. On a shared machine a busy spell then falls on both sides alike, instead of on whichever side
# had its whole block of runs during it. Scratch files go into $work, the bench's temporary folder.
#
# alternate <rounds> <a> <b>
#   Calls the shell functions <a> and <b> in turn, <rounds> times each, the one that goes first
#   swapping every round. Each call prints one number (a time: smaller is better); best_<a> and
#   best_<b> are set to the smallest each printed. A call gets the name of an empty file as its
#   argument, where it may leave more of its results: best_<a>_notes and best_<b>_notes are set to
#   what the best call of each left there. A failing call fails the caller (set -e).
#
# alternate_sessions <sessions> <rounds> <open> <close> <a> <b>
#   The same over <sessions> sessions of <rounds> rounds each, <open> called before each session and
#   <close> after it; best_<a> and best_<b> are the best of all sessions. For sides that stay running
#   (below): a process can be slower than another of the same program for its whole life (where its
#   memory happens to lie), which no number of rounds inside it makes up for, so each session starts
#   the sides afresh.
#
# A side that stays running between its runs (so that every run is warm, as in a loop inside one
# process) is started with serve_start and driven through its standard input:
#   serve_start <name> <command...>
#     starts <command>, which does one timed run for each line it reads and answers each with one
#     line "seconds: <s>"; at the end of its input it prints the rest of its results and exits.
#   serve_round <name>
#     prints the seconds of one run.
#   serve_finish <name> <variable>
#     ends its input, sets <variable> to the rest of its output and waits for it (its failure fails
#     the caller).

alternate() {
  unset "best_$2" "best_$3" "best_${2}_notes" "best_${3}_notes"
  alternate_rounds "$@"
}

alternate_sessions() {
  local sessions=$1 rounds=$2 open=$3 close=$4 a=$5 b=$6 session
  unset "best_$a" "best_$b" "best_${a}_notes" "best_${b}_notes"
  for ((session = 0; session < sessions; session++)); do
    "$open"
    alternate_rounds "$rounds" "$a" "$b"
    "$close"
  done
}

# The rounds of alternate, keeping the bests that are already set.
alternate_rounds() {
  local rounds=$1 a=$2 b=$3 round side value best notes
  notes=$(mktemp -p "$work")
  for ((round = 0; round < rounds; round++)); do
    local order=("$a" "$b")
    if ((round % 2 == 1)); then order=("$b" "$a"); fi
    for side in "${order[@]}"; do
      : >"$notes"
      value=$("$side" "$notes")
      best=best_$side
      if [ -z "${!best-}" ] || awk -v a="$value" -v b="${!best}" 'BEGIN { exit !(a < b) }'; then
        printf -v "$best" '%s' "$value"
        printf -v "${best}_notes" '%s' "$(cat "$notes")"
      fi
    done
  done
  rm -f "$notes"
}

declare -A serve_in=() serve_out=() serve_pid=()

serve_start() {
  local name=$1 fifos in out fd
  shift
  fifos=$(mktemp -d -p "$work")
  mkfifo "$fifos/in" "$fifos/out"
  (
    # Another side's ends would keep that side's input open after serve_finish closes it.
    for fd in "${serve_in[@]}" "${serve_out[@]}"; do exec {fd}>&-; done
    exec "$@"
  ) <"$fifos/in" >"$fifos/out" &
  serve_pid[$name]=$!
  exec {in}>"$fifos/in" {out}<"$fifos/out"
  rm -rf "$fifos"
  serve_in[$name]=$in
  serve_out[$name]=$out
}

serve_round() {
  local line
  echo run >&"${serve_in[$1]}"
  if ! IFS= read -r line <&"${serve_out[$1]}"; then
    echo "bench: $1 ended before answering" >&2
    return 1
  fi
  if [[ $line != "seconds: "* ]]; then
    echo "bench: $1 answered \"$line\"" >&2
    return 1
  fi
  echo "${line#seconds: }"
}

serve_finish() {
  local in=${serve_in[$1]} out=${serve_out[$1]} rest
  exec {in}>&-
  rest=$(cat <&"$out")
  exec {out}<&-
  unset "serve_in[$1]" "serve_out[$1]"
  wait "${serve_pid[$1]}"
  printf -v "$2" '%s' "$rest"
}
