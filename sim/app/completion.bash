# bash completion for r2600-sim

_r2600_sim() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local options="--stations --set --read-only --service-request --freeze
    --baud --line --turnaround --frame-gap --fault --script --script-repeat --delay
    --seed --link --exit-on-eof -q --quiet -v --verbose -h --help --version"
  local kinds="silence delay flip checksum station truncate extra garbage
    drop status"

  case $prev in
    --fault)
      compopt -o nospace 2>/dev/null
      COMPREPLY=($(compgen -W "$kinds" -S = -- "$cur"))
      return
      ;;
    --script)
      compopt -o nospace 2>/dev/null
      COMPREPLY=($(compgen -W "ok $kinds" -- "${cur##*,}"))
      return
      ;;
    --link)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --stations | --station | --set | --read-only | --baud | --line | --turnaround | \
      --frame-gap | --delay | --seed)
      return
      ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}

complete -F _r2600_sim r2600-sim
