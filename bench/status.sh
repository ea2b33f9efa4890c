#!/bin/sh
# The status report written as a plain POSIX shell script over docker and
# curl, kept only as the yardstick for the program's own report
# (bench/run times both on the same fakes and endpoints). Same lines, same
# calls in the same order.
host=${ORVO_PUBLIC_HOST:-orvo.network}
request='{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}'

# The "result" text of the reply at $1, or nothing.
height() {
  reply=$(curl -s -m 4 -H 'Content-Type: application/json' --data-binary "$request" "$1") || return 1
  case $reply in *'"result":"'*) ;; *) return 1 ;; esac
  reply=${reply#*\"result\":\"}
  printf '%s' "${reply%%\"*}"
}

echo "==> ORVO node status"
if ! command -v docker >/dev/null 2>&1; then
  echo "    Docker isn't installed -- so there's nothing to check."
  exit 0
fi
if ! docker info >/dev/null 2>&1; then
  echo "    Docker isn't running -- start Docker Desktop, then re-run this."
  exit 0
fi
status=$(docker ps --filter 'name=^orvo-node$' --format '{{.Status}}' 2>/dev/null)
if [ -z "$status" ]; then
  echo "    No 'orvo-node' container is running."
  echo "    Re-run this without an existing node present to install and start one."
  exit 0
fi
echo "    Container:  running ($status)"
if ! local_height=$(height http://127.0.0.1:8000/); then
  echo "    RPC:        NOT responding on port 8000"
  echo "    The container is up but the node inside it isn't answering yet -- check: docker logs orvo-node"
  exit 0
fi
echo "    RPC:        responding, local height $local_height"
cmd=$(docker inspect orvo-node --format '{{.Config.Cmd}}' 2>&1)
case $cmd in
  *--validator-address*)
    rest=${cmd#*--validator-address}
    set -- $rest
    if [ $# -gt 0 ]; then
      address=$1
      while [ "${address%]}" != "$address" ]; do address=${address%]}; done
      echo "    Validator:  running as $address"
    fi
    ;;
  *) echo "    Validator:  not running as a validator (syncing only)" ;;
esac
if ! live_height=$(height "https://$host/"); then
  echo "    Network:    couldn't reach the live network to compare (check your internet connection)"
elif [ "$live_height" = "$local_height" ]; then
  echo "    Network:    IN SYNC (live network is also at $live_height)"
else
  echo "    Network:    live network is at $live_height -- catching up, this is normal right after starting"
fi
echo "    Logs:  docker logs -f orvo-node"
echo "    Stop:  docker stop orvo-node"
