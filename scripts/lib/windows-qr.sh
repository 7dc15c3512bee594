# Sourced by scripts/check-windows.sh: the QR sign-in of the console host under wine against the
# development server, which the host reaches as "localhost". The image link of the QR code names the
# host the client used; Schannel with a CA file checks DNS names only, so a link naming the server's
# listen address (127.0.0.1) would fail there with callback 10.
#
# windows_qr_signin: uses the stage's host, shows, sql and check functions and its $out, $work,
# $console, $origin_main and $ca_main; one check, counted in the stage's summary.

# The key the host was given reaches the development endpoint, which confirms it as a phone's
# WeChat would; the host then completes the sign-in by itself.
windows_qr_confirmed() {
    local phone=13800138002 before key="" pid
    before=$(sql "SELECT coalesce(max(rowid), 0) FROM qr_keys;")
    host qr "$console" qr --log --timeout 60 </dev/null &
    pid=$!
    for _ in $(seq 300); do
        key=$(sql "SELECT key FROM qr_keys WHERE rowid > $before ORDER BY created_ms DESC LIMIT 1;")
        [ -n "$key" ] && shows qr 'callback 1:' && break
        key=""
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    if [ -n "$key" ]; then
        curl -sS --cacert "$ca_main" "${origin_main/localhost/127.0.0.1}/dev/weixin/confirm" \
            --data-urlencode "key=$key" --data-urlencode phone_country_code=86 \
            --data-urlencode "phone_number=$phone" --data-urlencode 'name=Wine WeChat' >"$out/qr-confirm.out" 2>&1
    fi
    wait "$pid" || { tail -n 5 "$out/qr.out" "$out/qr.err"; return 1; }
    grep -Eq '"error": ?0[,}]' "$out/qr-confirm.out" && shows qr 'callback 3:' && shows qr 'callback 6:' &&
        ! shows qr 'callback 10:'
}

windows_qr_signin() {
    check "console host: QR sign-in, the image fetched from the link the server gave for localhost and the key confirmed through /dev/weixin/confirm (callbacks 1, 3 and 6)" \
        windows_qr_confirmed
}
