# shellcheck shell=bash
# Sourced by the scripts that run the development account server next to a host.
#
# dev_server_start BINARY DATA OUT LOG [OPTION...]
#   Starts the server on a free loopback port with its data in DATA, its announcements in OUT and its
#   request log in LOG, and waits up to 30 s for it to announce its origin and CA. Sets
#   dev_server_pid, dev_server_origin (https://localhost:PORT: a Windows host's Schannel matches the
#   certificate by DNS name only, and the server's QR links follow the name a client used) and
#   dev_server_ca; on failure stops the server, prints its log to stderr and returns 1.
dev_server_start() {
    local binary=$1 data=$2 out=$3 log=$4
    shift 4
    "$binary" --data "$data" --address 127.0.0.1 --port 0 "$@" >"$out" 2>"$log" &
    dev_server_pid=$!
    dev_server_origin=""
    dev_server_ca=""
    local _
    for _ in $(seq 300); do
        dev_server_origin=$(sed -n 's/^listening //p' "$out")
        dev_server_ca=$(sed -n 's/^ca //p' "$out")
        dev_server_origin=${dev_server_origin/#https:\/\/127.0.0.1:/https://localhost:}
        [ -n "$dev_server_origin" ] && [ -n "$dev_server_ca" ] && return 0
        kill -0 "$dev_server_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$dev_server_pid" 2>/dev/null
    wait "$dev_server_pid" 2>/dev/null
    cat "$log" >&2
    return 1
}

# dev_server_sms_code ORIGIN CA_FILE COUNTRY NUMBER [TIMEOUT_S [PID]]
#   Prints the code the server last "sent" to +COUNTRY NUMBER, read from its development endpoint
#   /dev/sms, which has one only once a host asked for it: asks every 0.2 s until there is one.
#   Returns 1 when none came within TIMEOUT_S (default 20) or, with PID, once that process (the
#   host that was to ask for it) has ended.
dev_server_sms_code() {
    local origin=$1 ca=$2 country=$3 number=$4 timeout=${5:-20} pid=${6:-} reply code _
    for _ in $(seq $((timeout * 5))); do
        reply=$(curl -sS --max-time 5 --cacert "$ca" --get --data-urlencode "phone_country_code=$country" \
            --data-urlencode "phone_number=$number" "$origin/dev/sms" 2>/dev/null) || reply=""
        code=$(printf '%s' "$reply" | sed -n 's/.*"code": *"\([0-9][0-9]*\)".*/\1/p')
        if [ -n "$code" ]; then
            printf '%s\n' "$code"
            return 0
        fi
        [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}
