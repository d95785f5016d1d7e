# bash completion for the simfs programs. Installed once under the name of
# each program, so that bash-completion finds it whichever is typed first;
# every copy sets up all five.

# The shell takes d or debug as its first word; any other word is ignored.
_simfs() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    [[ $COMP_CWORD -eq 1 ]] && COMPREPLY=($(compgen -W "d debug --help --version" -- "$cur"))
}

_simfs_check() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-y -h --help -V --version --" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_simfs_view() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $prev in
    --port) COMPREPLY=($(compgen -W "0 8080" -- "$cur")) ;;
    --snapshot) COMPREPLY=($(compgen -f -- "$cur")) ;;
    *)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--port --snapshot -h --help -V --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        ;;
    esac
}

# The image, then the directory it is mounted on.
_simfs_mount() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $prev == -o ]]; then
        COMPREPLY=($(compgen -W "ro rw" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-f -o -h --help -V --version" -- "$cur"))
    else
        local i places=0
        for ((i = 1; i < COMP_CWORD; i++)); do
            [[ ${COMP_WORDS[i]} == -* || ${COMP_WORDS[i - 1]} == -o ]] || places=$((places + 1))
        done
        if [[ $places -eq 0 ]]; then
            COMPREPLY=($(compgen -f -- "$cur"))
        else
            COMPREPLY=($(compgen -d -- "$cur"))
        fi
    fi
}

# A sub-command, then its options; crash's COMMAND is a line of the shell,
# begun with one of its commands.
_simfs_lab() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} options
    COMPREPLY=()
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "state what-happened predict check crash -h --help -V --version" -- "$cur"))
        return
    fi
    case ${COMP_WORDS[1]} in
    state) options="--json" ;;
    what-happened | predict) options="--seed --ops --answers --json" ;;
    check) options="--seed --ops --json" ;;
    crash) options="--on --setup --reorder --seed --ask --answers --json" ;;
    esac
    case $prev in
    --seed | --ops | --setup) return ;;
    --on) COMPREPLY=($(compgen -f -- "$cur")) ;;
    *)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$options -h --help" -- "$cur"))
        elif [[ ${COMP_WORDS[1]} == crash ]]; then
            COMPREPLY=($(compgen -W "touch mkdir rm cp ln cd ls cat stat sum erase" -- "$cur"))
        elif [[ ${COMP_WORDS[1]} == state || ${COMP_WORDS[1]} == check ]]; then
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        ;;
    esac
}

complete -F _simfs simfs
complete -o filenames -F _simfs_check simfs-check
complete -o filenames -F _simfs_view simfs-view
complete -o filenames -F _simfs_mount simfs-mount
complete -o filenames -F _simfs_lab simfs-lab
