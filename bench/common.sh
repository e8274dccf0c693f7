# Set-up shared by the benchmark scripts (POSIX sh, sourced): a scratch folder and the processes a script
# starts (append their ids to $pids), both cleaned up however it ends; a free port on 127.0.0.1; a wait
# for the port a started process prints; a wait until something listens there.
work=$(mktemp -d)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# first_line FILE: the first line a started process writes there (the fake provider prints its port), after
# up to five seconds.
first_line() {
    i=0
    while [ ! -s "$1" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    head -n 1 "$1"
}

# wait_port PORT [PID]: up to a minute (a server under valgrind starts slowly), or until the process PID
# (the server) has ended.
wait_port() {
    i=0
    until python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
        if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then
            echo "the server ended before listening on $1" >&2
            exit 1
        fi
        i=$((i + 1)); [ $i -gt 1200 ] && { echo "nothing listens on $1" >&2; exit 1; }; sleep 0.05
    done
}
