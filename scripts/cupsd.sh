# A private CUPS scheduler for the tests: its own configuration, spool and state folders under
# one directory, one local socket, no systemd and nothing shared with the machine's own CUPS.
# Source it after lib.sh. start_private_cupsd DIR exports CUPS_SERVER (clients follow it) and
# TAVREL_TEST_CUPS_DIR; the ServerBin under it is a copy of links to the system's filters and
# backends, so a test may add a capture backend of its own to $TAVREL_TEST_CUPS_DIR/lib/backend.

TAVREL_CUPSD_PID=""

# Writes the configuration of a private scheduler rooted at DIR (also used by the test programs'
# own schedulers, tools/cups-harness).
write_private_cupsd_config() {
    local dir="$1"
    mkdir -p "$dir"/{etc/ppd,etc/ssl,spool/tmp,cache,state,log,lib}
    local entry
    for entry in /usr/lib/cups/*; do
        [[ "$(basename "$entry")" == backend ]] && continue
        ln -sfn "$entry" "$dir/lib/$(basename "$entry")"
    done
    mkdir -p "$dir/lib/backend"
    for entry in /usr/lib/cups/backend/*; do
        ln -sfn "$entry" "$dir/lib/backend/$(basename "$entry")"
    done

    cat >"$dir/etc/cups-files.conf" <<CONF
FileDevice Yes
SystemGroup root
Sandboxing Relaxed
ServerRoot $dir/etc
ServerBin $dir/lib
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
CONF
    cat >"$dir/etc/cupsd.conf" <<CONF
Listen $dir/cups.sock
LogLevel warn
Browsing No
DefaultAuthType None
WebInterface No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
CONF
}

start_private_cupsd() {
    local dir="$1"
    write_private_cupsd_config "$dir"
    cupsd -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" &
    TAVREL_CUPSD_PID=$!
    export CUPS_SERVER="$dir/cups.sock"
    export TAVREL_TEST_CUPS_DIR="$dir"

    local tries
    for tries in $(seq 100); do
        if [[ -S "$dir/cups.sock" ]] && lpstat -r >/dev/null 2>&1; then
            return 0
        fi
        kill -0 "$TAVREL_CUPSD_PID" 2>/dev/null || break
        sleep 0.05
    done
    warn "the private cupsd did not start; its log:"
    cat "$dir/log/error_log" >&2 2>/dev/null || true
    stop_private_cupsd
    return 1
}

stop_private_cupsd() {
    [[ -n "$TAVREL_CUPSD_PID" ]] || return 0
    # cupsd can miss a SIGTERM that arrives just before it polls, and then sleeps until its next
    # timer: send it again each second, and kill a scheduler that has not ended after ten.
    local _
    for _ in $(seq 10); do
        kill "$TAVREL_CUPSD_PID" 2>/dev/null || break
        for _ in $(seq 10); do
            kill -0 "$TAVREL_CUPSD_PID" 2>/dev/null || break 2
            sleep 0.1
        done
    done
    kill -KILL "$TAVREL_CUPSD_PID" 2>/dev/null || true
    wait "$TAVREL_CUPSD_PID" 2>/dev/null || true
    TAVREL_CUPSD_PID=""
}
