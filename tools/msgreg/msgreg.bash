# Bash completion for msgreg: its commands, options, locale codes and value
# types; files and directories where a command takes them.

_msgreg() {
    local cur prev words cword
    _init_completion || return

    local commands="compile validate dump message content subcategory category severity context values import export po help"
    local locales="en zh fr de ja es"
    local types="cat subcat severity ctxcode ledicon chassisled revnumstr 9 10"
    local globals="-l --locale -r --registry --json --log --max-input-size -h --help --version"

    case $prev in
        -l | --locale)
            COMPREPLY=($(compgen -W "$locales" -- "$cur"))
            return
            ;;
        -r | --registry)
            _filedir -d
            return
            ;;
        --prefix | --max-input-size)
            return
            ;;
        --log)
            COMPREPLY=($(compgen -W "off crit error warn info debug 0 1 2 3 4 5" -- "$cur"))
            return
            ;;
    esac

    # The command: the first word that is neither an option nor its value.
    local i command=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -l | --locale | -r | --registry | --log | --max-input-size | -o | --output | --prefix) ((i++)) ;;
            -*) ;;
            *)
                command=${words[i]}
                break
                ;;
        esac
    done

    case $prev in
        -o | --output)
            if [[ $command == compile || $command == import ]]; then _filedir -d; else _filedir; fi
            return
            ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$globals" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options="$globals"
    case $command in
        compile) options+=" -o --output --strict --no-fill --verbose" ;;
        dump) options+=" -o --output" ;;
        content) options+=" --numbers" ;;
        import) options+=" -o --output --strict" ;;
        export) options+=" -o --output --prefix --no-fill" ;;
        po) options+=" -o --output --verbose" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        compile) _filedir json ;;
        validate) _filedir bin ;;
        dump) _filedir ;;
        values) COMPREPLY=($(compgen -W "$types" -- "$cur")) ;;
        import | export)
            # The format first, then registry files or sources.
            local format=""
            for ((i++; i < cword; i++)); do
                case ${words[i]} in
                    -o | --output | --prefix | -l | --locale | -r | --registry | --log | --max-input-size) ((i++)) ;;
                    -*) ;;
                    *)
                        format=${words[i]}
                        break
                        ;;
                esac
            done
            if [[ -z $format ]]; then COMPREPLY=($(compgen -W "redfish" -- "$cur")); else _filedir json; fi
            ;;
        po)
            # export or import first, then sources or a PO file.
            local action=""
            for ((i++; i < cword; i++)); do
                case ${words[i]} in
                    -o | --output | -l | --locale | -r | --registry | --log | --max-input-size) ((i++)) ;;
                    -*) ;;
                    *)
                        action=${words[i]}
                        break
                        ;;
                esac
            done
            case $action in
                "") COMPREPLY=($(compgen -W "export import" -- "$cur")) ;;
                # The PO file, then the en source to compare it with.
                import) _filedir '@(po|json)' ;;
                *) _filedir json ;;
            esac
            ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    esac
}
complete -F _msgreg msgreg
