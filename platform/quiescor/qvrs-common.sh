# Shared by the stand-in Quiescor tools: the step's checkpoint directory
# (MP_CKPTFILE when absolute, else MP_CKPTDIR/MP_CKPTFILE) and the check
# of the tools' job id.
qvrs_base() {
    case "$MP_CKPTFILE" in
        /*) printf '%s\n' "$MP_CKPTFILE" ;;
        "") return 1 ;;
        *) printf '%s/%s\n' "$MP_CKPTDIR" "$MP_CKPTFILE" ;;
    esac
}

qvrs_jobid_ok() {
    case "$1" in
        "" | *[!0-9]*) return 1 ;;
    esac
    return 0
}
