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
  local images='!*.@(pcx|PCX|pcc|PCC|dcx|DCX|png|PNG|tif|TIF|tiff|TIFF|jpg|JPG|jpeg|JPEG|gif|GIF|webp|WEBP|pbm|pgm|ppm|pnm|pam|bmp|BMP)'
  shopt -q extglob || images=''
  local commands="info convert append extract"
  # The options of each command (tests/host/option_docs_test.cpp holds them to pcxtool's own
  # table); before the command, those that every command takes.
  local every="-q --quiet --module --max-pixels --max-total-pixels --map-above -h --help
               -V --version"
  local writing="--bits --grey --gray --background --no-dither --effort --dpi --pages
                 --keep-truncated --force"
  local output="-o --output --to --dcx --png-level"
  # The options that take a value.
  local valued=" -o --output --to -O --output-dir -j --jobs --bits --background --effort --dpi
                 --png-level --pages --module --max-pixels --max-total-pixels --map-above "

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
    --dpi | --pages | --max-pixels | --max-total-pixels | --map-above) return ;;
  esac

  # Options may come before the command: the command is the first word that is not an option
  # or an option's value.
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      info | convert | append | extract) command=${words[i]}; break ;;
      *) [[ $valued == *[[:space:]]"${words[i]}"[[:space:]]* ]] && ((i++)) ;;
    esac
  done
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$every" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    local options=$every
    case $command in
      info) options+=" --json -v --verbose" ;;
      convert) options+=" $writing $output -O --output-dir -j --jobs --in-place" ;;
      append) options+=" $writing" ;;
      extract) options+=" $writing $output" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -X "$images" -- "$cur") $(compgen -d -- "$cur"))
}
complete -F _pcxtool -o filenames pcxtool
