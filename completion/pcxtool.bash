# bash completion for pcxtool
_pcxtool() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  # Image files only when extglob is on (bash-completion turns it on); else every file.
  local images='!*.@(pcx|PCX|pcc|PCC|dcx|DCX|png|PNG)'
  shopt -q extglob || images=''
  local commands="info convert append extract"
  local common="--quiet --module --max-pixels --map-above --help --version"
  local save="--output --bits --grey --gray --no-dither --effort --dcx --dpi --pages"

  case $prev in
    --bits) COMPREPLY=($(compgen -W "1 4 8 24" -- "$cur")); return ;;
    --effort) COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8 9 10" -- "$cur")); return ;;
    --module) COMPREPLY=($(compgen -f -X '!*.so' -- "$cur") $(compgen -d -- "$cur")); return ;;
    -o | --output)
      COMPREPLY=($(compgen -f -X "$images" -- "$cur") $(compgen -d -- "$cur"))
      return ;;
    --dpi | --pages | --max-pixels | --map-above) return ;;
  esac

  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      info | convert | append | extract) command=${words[i]}; break ;;
    esac
  done
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    local options=$common
    case $command in
      info) options+=" --json" ;;
      append) options+=" ${save/--output/}"; options=${options/--dcx/} ;;
      *) options+=" $save -o" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -X "$images" -- "$cur") $(compgen -d -- "$cur"))
}
complete -F _pcxtool -o filenames pcxtool
