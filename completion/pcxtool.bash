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
  local images='!*.@(pcx|PCX|pcc|PCC|dcx|DCX|png|PNG|tif|TIF|tiff|TIFF|jpg|JPG|jpeg|JPEG|gif|GIF|webp|WEBP|pbm|pgm|ppm|pnm|pam)'
  shopt -q extglob || images=''
  local commands="info convert append extract"
  local common="--quiet --module --max-pixels --max-total-pixels --map-above --help --version"
  local save="--output --to --bits --grey --gray --background --no-dither --effort --dcx --dpi
              --pages --force --png-level --palette --transparent-index --no-keep-palette"

  case $prev in
    --bits) COMPREPLY=($(compgen -W "1 4 8 24" -- "$cur")); return ;;
    --to) COMPREPLY=($(compgen -W "pcx dcx png tiff" -- "$cur")); return ;;
    --background)
      COMPREPLY=($(compgen -W "white black red green lime blue yellow cyan magenta grey silver" \
        -- "$cur"))
      return ;;
    -j | --jobs) COMPREPLY=($(compgen -W "1 2 4 8 $(nproc 2>/dev/null)" -- "$cur")); return ;;
    -O | --output-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --effort) COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8 9 10" -- "$cur")); return ;;
    --png-level) COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9" -- "$cur")); return ;;
    --module) COMPREPLY=($(compgen -f -X '!*.so' -- "$cur") $(compgen -d -- "$cur")); return ;;
    -o | --output)
      COMPREPLY=($(compgen -f -X "$images" -- "$cur") $(compgen -d -- "$cur"))
      return ;;
    --palette) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --dpi | --pages | --max-pixels | --max-total-pixels | --map-above | --transparent-index) return ;;
  esac

  # Options may come before the command: the command is the first word that is not an option
  # or an option's value.
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --module | --max-pixels | --max-total-pixels | --map-above | -o | --output | --to | --bits | \
        --effort | --dpi | --pages | --background | -j | --jobs | -O | --output-dir | --png-level)
        ((i++)) ;;
      info | convert | append | extract) command=${words[i]}; break ;;
    esac
  done
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$common" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    local options=$common
    case $command in
      info) options+=" --json --verbose -v" ;;
      append) options+=" ${save/--output/}"; options=${options/--dcx/}; options=${options/--to/}; options=${options/--png-level/} ;;
      convert) options+=" $save -o --output-dir -O --jobs -j --in-place" ;;
      *) options+=" $save -o" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -X "$images" -- "$cur") $(compgen -d -- "$cur"))
}
complete -F _pcxtool -o filenames pcxtool
