#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL 15 cluster on loopback, for the tests of the records
# kept in PostgreSQL.
#
#   bash scripts/postgres.sh start DIR PORT   (PORT 0: any free port)
#   bash scripts/postgres.sh stop DIR
#
# start makes a new cluster in a temporary folder and writes DIR/postgres.env: KEY=VALUE lines
# saying how to reach it (PGHOST, PGPORT, PGUSER, PGPASSFILE) and where it lives. The
# superuser's password is random and kept only in DIR/postgres.pgpass (mode 0600), a password
# file as libpq reads it. stop ends the cluster DIR/postgres.env names and removes it.
#
# Run as root, the server runs as the postgres user, which may not reach DIR: the cluster, its
# socket and its log stay in the temporary folder, and only the two small files go into DIR.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
wait_seconds=60

usage() {
    echo "usage: $0 start DIR PORT | stop DIR" >&2
    exit 2
}

as_server() {
    if ((EUID == 0)); then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# Stops the cluster DIR/postgres.env names, if any, and forgets it.
stop() {
    local dir=$1 env=$1/postgres.env
    [[ -f "$env" ]] || return 0
    local cluster
    cluster=$(sed -n 's/^LUMIVISTA_POSTGRES_CLUSTER=//p' "$env")
    if [[ -n "$cluster" && -d "$cluster/data" ]]; then
        as_server "$bin/pg_ctl" stop -D "$cluster/data" -m immediate -w -t "$wait_seconds" \
            >/dev/null 2>&1 || true
    fi
    # Only a folder this script made is removed.
    if [[ "$cluster" == "${TMPDIR:-/tmp}"/lumivista-postgres.* ]]; then
        rm -rf -- "$cluster"
    fi
    rm -f -- "$env" "$dir/postgres.pgpass"
}

# Whether something listens on the loopback port.
listening() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start() {
    local dir=$1 port=$2
    [[ "$port" =~ ^[0-9]+$ ]] && ((port <= 65535)) || usage
    if [[ ! -x "$bin/initdb" || ! -x "$bin/pg_ctl" ]]; then
        echo "postgres.sh: PostgreSQL 15 is not installed ($bin/initdb is missing):" \
            "run scripts/setup.sh" >&2
        exit 1
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop "$dir"

    local cluster
    cluster=$(mktemp -d "${TMPDIR:-/tmp}/lumivista-postgres.XXXXXX")
    chmod 0700 "$cluster"
    local password
    password=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
    printf '%s\n' "$password" >"$cluster/password"
    if ((EUID == 0)); then
        chown -R postgres:postgres "$cluster"
    fi
    if ! as_server "$bin/initdb" -D "$cluster/data" -U lumivista --pwfile="$cluster/password" \
        -A scram-sha-256 -E UTF8 --locale=C --no-sync >"$cluster/initdb.log" 2>&1; then
        cat "$cluster/initdb.log" >&2
        rm -rf -- "$cluster"
        echo "postgres.sh: initdb failed" >&2
        exit 1
    fi
    rm -f -- "$cluster/password"

    # A throw-away cluster: nothing needs to outlive a crash of the machine.
    local tries=1
    ((port == 0)) && tries=10
    local started=
    for ((try = 0; try < tries; ++try)); do
        local candidate=$port
        if ((port == 0)); then
            candidate=$((20000 + RANDOM % 40000))
            listening "$candidate" && continue
        fi
        if as_server "$bin/pg_ctl" start -D "$cluster/data" -l "$cluster/server.log" -w \
            -t "$wait_seconds" -o "-c listen_addresses=127.0.0.1 -p $candidate \
                -c unix_socket_directories=$cluster -c fsync=off -c synchronous_commit=off \
                -c full_page_writes=off -c max_connections=200" >/dev/null; then
            port=$candidate
            started=yes
            break
        fi
    done
    if [[ -z "$started" ]]; then
        cat "$cluster/server.log" >&2 || true
        rm -rf -- "$cluster"
        echo "postgres.sh: the server did not start within $wait_seconds s" >&2
        exit 1
    fi

    (
        umask 077
        printf '127.0.0.1:%s:*:lumivista:%s\n' "$port" "$password" >"$dir/postgres.pgpass"
        {
            echo "PGHOST=127.0.0.1"
            echo "PGPORT=$port"
            echo "PGUSER=lumivista"
            echo "PGPASSFILE=$dir/postgres.pgpass"
            echo "LUMIVISTA_POSTGRES_CLUSTER=$cluster"
        } >"$dir/postgres.env"
    )
    echo "postgres.sh: PostgreSQL on 127.0.0.1:$port, reached as $dir/postgres.env says"
}

case "${1:-}" in
start)
    (($# == 3)) || usage
    start "$2" "$3"
    ;;
stop)
    (($# == 2)) || usage
    stop "$2"
    ;;
*)
    usage
    ;;
esac
