# Kconfig fragments (the board kernel's, uClibc-ng's), sourced by the
# scripts that build with them. A fragment holds option lines as a .config
# does, "NAME=VALUE" or "# NAME is not set", each with its reason above it.

# apply_fragment CONFIG FRAGMENT: each option line of the fragment replaces
# the config's line for that option.
apply_fragment() {
  local config=$1 fragment=$2 line name
  while read -r line; do
    case $line in
      "# "*" is not set") name=${line#"# "}; name=${name%% *} ;;
      [A-Z]*=*) name=${line%%=*} ;;
      *) continue ;;
    esac
    sed -i -e "/^$name=/d" -e "/^# $name is not set$/d" "$config"
    printf '%s\n' "$line" >> "$config"
  done < "$fragment"
}

# check_fragment CONFIG FRAGMENT [LATER...]: after olddefconfig, fails naming
# the first line of the fragment that the finished config does not hold
# (Kconfig drops an option whose dependencies are not met). An option that
# a fragment applied later sets is that one's to hold.
check_fragment() {
  local config=$1 fragment=$2 line name later
  shift 2
  while read -r line; do
    case $line in
      "# "*" is not set") name=${line#"# "}; name=${name%% *} ;;
      [A-Z]*=*) name=${line%%=*} ;;
      *) continue ;;
    esac
    for later in "$@"; do
      grep -qE "^($name=|# $name is not set$)" "$later" && continue 2
    done
    grep -qxF "$line" "$config" || { echo "$config does not hold: $line" >&2; return 1; }
  done < "$fragment"
}
