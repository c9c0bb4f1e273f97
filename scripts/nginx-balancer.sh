#!/usr/bin/env bash
# nginx as the load balancer in front of lumivista-server instances, unprivileged, on a loopback
# (or any) port, with its configuration, pid, logs and temporary files in one folder.
#
#   scripts/nginx-balancer.sh start FOLDER --listen 127.0.0.1:8080 \
#       --instance 127.0.0.1:8081 --instance 127.0.0.1:8082 [OPTION]...
#   scripts/nginx-balancer.sh run FOLDER ...    the same, in the foreground (for a supervisor,
#                                               or a test that stops it with SIGTERM)
#   scripts/nginx-balancer.sh stop FOLDER
#
# Options (defaults are the service's own):
#   --proxy-bind ADDRESS     the address nginx connects to the instances from; give the same
#                            to each instance's --trusted-proxy (default: the system's choice,
#                            127.0.0.1 on loopback)
#   --base-path PATH         the instances' --base-path (default none)
#   --max-body BYTES         the instances' --max-upload (default 0: no limit)
#   --max-per-address N      connections one client address may hold (default 16)
#   --header-timeout SECS    (default 30)
#   --body-timeout SECS      (default 30)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "nginx-balancer: $*" >&2
    exit 1
}

(($# >= 2)) || fail "usage: $0 start|run|stop FOLDER [OPTION]..."
command=$1
folder=$2
shift 2
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)

if [[ "$command" == stop ]]; then
    [[ -f "$folder/nginx.pid" ]] || fail "no nginx.pid in $folder: not started there"
    pid=$(<"$folder/nginx.pid")
    kill -TERM "$pid" 2>/dev/null || exit 0
    # A fast shutdown ends the workers and then the master; bounded, as every wait here.
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || exit 0
        sleep 0.1
    done
    fail "nginx ($pid) did not stop within 60 s"
fi
[[ "$command" == start || "$command" == run ]] || fail "unknown command: $command"

nginx=$(command -v nginx || true)
[[ -n "$nginx" ]] || nginx=/usr/sbin/nginx
[[ -x "$nginx" ]] || fail "nginx is not installed: run scripts/setup.sh (Debian package nginx)"

listen=
instances=()
proxy_bind=
base_path=
max_body=0
max_per_address=16
header_timeout=30
body_timeout=30
while (($# > 0)); do
    (($# >= 2)) || fail "$1 needs a value"
    case $1 in
    --listen) listen=$2 ;;
    --instance) instances+=("$2") ;;
    --proxy-bind) proxy_bind=$2 ;;
    --base-path) base_path=${2%/} ;;
    --max-body) max_body=$2 ;;
    --max-per-address) max_per_address=$2 ;;
    --header-timeout) header_timeout=$2 ;;
    --body-timeout) body_timeout=$2 ;;
    *) fail "unknown option: $1" ;;
    esac
    shift 2
done
[[ -n "$listen" ]] || fail "--listen ADDRESS:PORT is needed"
((${#instances[@]} > 0)) || fail "at least one --instance ADDRESS:PORT is needed"
# What goes into the configuration is checked, so that no value can end a directive early.
safe='^[][A-Za-z0-9.:_/-]+$'
for value in "$listen" "${instances[@]}" "$max_body" "$max_per_address" "$header_timeout" \
    "$body_timeout" ${proxy_bind:+"$proxy_bind"} ${base_path:+"$base_path"}; do
    [[ "$value" =~ $safe ]] || fail "not a value nginx can take here: $value"
done
[[ -z "$base_path" || "$base_path" == /* ]] || base_path=/$base_path
[[ "$folder" =~ ^[A-Za-z0-9._/-]+$ ]] || fail "the folder's path must be plain: $folder"

servers=
for instance in "${instances[@]}"; do
    servers+="        server $instance;"$'\n'
done
user=
if ((EUID == 0)); then
    # As root, nginx's workers would become "nobody", who may not reach a folder made by
    # root (a test's temporary folder is 0700): they run as the folder's owner instead.
    user="user $(stat -c %U "$folder") $(stat -c %G "$folder");"
fi
bind=
[[ -z "$proxy_bind" ]] || bind="        proxy_bind $proxy_bind;"

configuration=$(<"$here/nginx-balancer.conf.in")
configuration=${configuration//@FOLDER@/$folder}
configuration=${configuration//@USER@/$user}
configuration=${configuration//@INSTANCES@/${servers%$'\n'}}
configuration=${configuration//@LISTEN@/$listen}
configuration=${configuration//@MAX_PER_ADDRESS@/$max_per_address}
configuration=${configuration//@HEADER_TIMEOUT@/${header_timeout}s}
configuration=${configuration//@BODY_TIMEOUT@/${body_timeout}s}
configuration=${configuration//@MAX_BODY@/$max_body}
configuration=${configuration//@PROXY_BIND@/$bind}
configuration=${configuration//@BASE_PATH@/$base_path}
printf '%s\n' "$configuration" >"$folder/nginx.conf"

# -e: the error log from the first line on, not the system's /var/log/nginx.
arguments=(-p "$folder/" -c "$folder/nginx.conf" -e "$folder/error.log")
"$nginx" -t -q "${arguments[@]}" || fail "nginx refused $folder/nginx.conf (see above)"
if [[ "$command" == run ]]; then
    exec "$nginx" "${arguments[@]}" -g 'daemon off;'
fi
rm -f "$folder/nginx.pid"
"$nginx" "${arguments[@]}"
# The master writes its pid once it has left the foreground; the port is bound before that.
for _ in $(seq 600); do
    [[ -s "$folder/nginx.pid" ]] && exit 0
    sleep 0.1
done
fail "nginx did not start within 60 s; see $folder/error.log"
