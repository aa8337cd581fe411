# bash completion for melbax

_melbax() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local options="-p --port --baud --data-bits --parity --stop-bits --timeout
    --driver --interval --count --duration --stations --settings --plant
    --trace --json -q --quiet -v --verbose -h --help --version"
  local commands="info read write block status reset monitor scan help"
  local types="uint16 int16 int32 bit block"

  # ADDR:TYPE: bash splits at the colon when COMP_WORDBREAKS holds it.
  local line=${COMP_LINE:0:COMP_POINT}
  local word=${line##*[[:space:]]}
  # The word before it, whole: --settings takes BAUD:DPS, no type.
  local before=${line%"$word"}
  before=${before%"${before##*[![:space:]]}"}
  before=${before##*[[:space:]]}
  [[ $before == --settings ]] && return
  if [[ $word == *:* && $word != -* ]]; then
    local typed=${word##*:}
    if [[ $COMP_WORDBREAKS == *:* ]]; then
      COMPREPLY=($(compgen -W "$types" -- "$typed"))
    else
      COMPREPLY=($(compgen -W "$types" -P "${word%:*}:" -- "$typed"))
    fi
    return
  fi

  case $prev in
    -p | --port)
      if [[ $cur == /* || $cur == .* ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
      else
        local ports
        ports=$(cd /dev 2>/dev/null &&
          compgen -G 'tty[SAU]*[0-9]' ; compgen -G 'ttyACM*' ; compgen -G 'ttyUSB*' ;
          compgen -G 'pts/[0-9]*')
        COMPREPLY=($(compgen -W "$ports NUL" -- "$cur"))
      fi
      return
      ;;
    --parity)
      COMPREPLY=($(compgen -W "none odd even mark space" -- "$cur"))
      return
      ;;
    --stop-bits)
      COMPREPLY=($(compgen -W "1 1.5 2" -- "$cur"))
      return
      ;;
    --data-bits)
      COMPREPLY=($(compgen -W "4 5 6 7 8" -- "$cur"))
      return
      ;;
    --driver | --plant)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --baud | --timeout | --interval | --count | --duration | --stations | --settings)
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  # A command, unless one was given already.
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ " $commands " == *" ${COMP_WORDS[i]} "* ]] && return
  done
  COMPREPLY=($(compgen -W "$commands" -- "$cur"))
}

complete -F _melbax melbax
