# is_temporary_name NAME: whether NAME is a temporary name that kestrel
# gives a file it makes aside: ".k", eight lower-case letters or digits,
# and six more that are a check of the first ten characters (FNV-1a of 64
# bits, in base 36, its lowest digit first). The shell's numbers are
# signed, so the hash is kept in two halves of 32 bits. No command is
# started.
is_temporary_name() {
  case $1 in
    .k[a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9]) ;;
    *) return 1 ;;
  esac
  tn_alphabet=abcdefghijklmnopqrstuvwxyz0123456789
  tn_high=$((0xcbf29ce4)) tn_low=$((0x84222325))
  tn_rest=${1%??????}
  while [ -n "$tn_rest" ]; do
    tn_char=${tn_rest%"${tn_rest#?}"}
    tn_rest=${tn_rest#?}
    case $tn_char in
      .) tn_code=46 ;;
      [a-z])
        tn_before=${tn_alphabet%%"$tn_char"*}
        tn_code=$((97 + ${#tn_before})) ;;
      *)
        tn_before=${tn_alphabet%%"$tn_char"*}
        tn_code=$((48 + ${#tn_before} - 26)) ;;
    esac
    tn_low=$((tn_low ^ tn_code))
    # Times the prime 2^40 + 0x1b3, modulo 2^64.
    tn_product=$((tn_low * 0x1b3))
    tn_high=$(((tn_high * 0x1b3 + (tn_product >> 32) + (tn_low << 8)) & 0xffffffff))
    tn_low=$((tn_product & 0xffffffff))
  done
  tn_check=
  while [ ${#tn_check} -lt 6 ]; do
    tn_remainder=$((tn_high % 36))
    tn_high=$((tn_high / 36))
    tn_wide=$(((tn_remainder << 32) | tn_low))
    tn_digit=$((tn_wide % 36))
    tn_low=$((tn_wide / 36))
    tn_letters=$tn_alphabet
    while [ "$tn_digit" -gt 0 ]; do
      tn_letters=${tn_letters#?}
      tn_digit=$((tn_digit - 1))
    done
    tn_check=$tn_check${tn_letters%"${tn_letters#?}"}
  done
  [ "${1#.k????????}" = "$tn_check" ]
}
