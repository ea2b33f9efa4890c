#!/bin/sh
# The program written as a plain POSIX shell script over docker, curl and
# the usual tools, kept only as the yardstick bench/run times the program
# against, on the same fakes and endpoints: the same road taken on the same
# question (is the node's container running?), then the status report or
# the install with the same calls in the same order and the same lines.
# The limits of its waits are the program's, written out here: each names
# its one definition in src/settings.hpp.
host=${ORVO_PUBLIC_HOST:-orvo.network}
# The program's version, the value of its label on the containers it
# launches (bench/run passes it; else the project's own).
version=${ORVO_VERSION:-$(sed -n 's/^project(orvo-node-installer VERSION \([^ ]*\) .*/\1/p' "$(dirname "$0")/../CMakeLists.txt")}
label="network.orvo.node-installer=$version"
request='{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}'

# The "result" text of the reply at $1, or nothing. 4 s for the whole
# exchange, local or public: heightQueryLimit.
height() {
  reply=$(curl -s -m 4 -H 'Content-Type: application/json' --data-binary "$request" "$1") || return 1
  case $reply in *'"result":"'*) ;; *) return 1 ;; esac
  reply=${reply#*\"result\":\"}
  printf '%s' "${reply%%\"*}"
}

container_status() {
  docker ps --filter 'name=^orvo-node$' --format '{{.Status}}' 2>/dev/null
}

status_report() {
  echo "==> ORVO node status"
  if ! command -v docker >/dev/null 2>&1; then
    echo "    Docker isn't installed -- so there's nothing to check."
    return
  fi
  if ! docker info >/dev/null 2>&1; then
    echo "    Docker isn't running -- start Docker Desktop, then re-run this."
    return
  fi
  # The node's facts, asked beside docker ps (10 s: engineDiskLimit).
  answers=$(mktemp -d)
  timeout 10 docker inspect --type container orvo-node --format "$facts}" >"$answers/facts" 2>/dev/null &
  facts_pid=$!
  status=$(container_status)
  wait "$facts_pid"
  node_facts=$(cat "$answers/facts")
  if [ -z "$status" ]; then
    stopped=$(docker ps -a --filter 'name=^orvo-node$' --format '{{.Status}}' 2>/dev/null)
    rm -rf "$answers"
    if [ -z "$stopped" ]; then
      echo "    No 'orvo-node' container is running."
      echo "    Re-run this without an existing node present to install and start one."
      return
    fi
    echo "    Container:  stopped ($stopped) -- docker start orvo-node starts it again"
    echo "    Disk:       $(data_disk "$node_facts") for the data, unknown (the node is stopped) in the engine's disk"
    return
  fi
  echo "    Container:  running ($status)"
  # The engine's disk and the image's size, asked beside the rest (10 s
  # each: engineDiskLimit) and read when the Disk line is due.
  image=${node_facts#*\"image\":\"}
  image=${image%%\"*}
  timeout 10 docker exec orvo-node df -Pk / >"$answers/df" 2>/dev/null &
  df_pid=$!
  timeout 10 docker image inspect --format '{{.Size}}' "$image" >"$answers/size" 2>/dev/null &
  size_pid=$!
  data=$(data_disk "$node_facts")
  rpc_ok=yes
  if local_height=$(height http://127.0.0.1:8000/); then
    cmd=$(docker inspect --type container orvo-node --format '{{json .Config.Cmd}}' 2>/dev/null)
    live_ok=yes
    live_height=$(height "https://$host/") || live_ok=no
  else
    rpc_ok=no
  fi
  wait "$df_pid" "$size_pid"
  engine=$(df_figures <"$answers/df")
  rm -rf "$answers"
  echo "    Disk:       $data for the data, $engine in the engine's disk"
  if [ "$rpc_ok" = no ]; then
    echo "    RPC:        NOT responding on port 8000"
    echo "    The container is up but the node inside it isn't answering yet -- check: docker logs orvo-node"
    return
  fi
  echo "    RPC:        responding, local height $local_height"
  case $cmd in
    *'"--validator-address",'*)
      echo "    Validator:  running as $(validator_of "$cmd")"
      ;;
    *'"--validator-address"'*) ;;
    *) echo "    Validator:  not running as a validator (syncing only)" ;;
  esac
  if [ "$live_ok" = no ]; then
    echo "    Network:    couldn't reach the live network to compare (check your internet connection)"
  elif [ "$live_height" = "$local_height" ]; then
    echo "    Network:    IN SYNC (live network is also at $live_height)"
  else
    echo "    Network:    live network is at $live_height -- catching up, this is normal right after starting"
  fi
  echo "    Logs:  docker logs -f orvo-node"
  echo "    Stop:  docker stop orvo-node"
}

# "F GB free of S GB" of df -Pk's figures on standard input (1024-byte
# blocks; GB of 10^9 bytes, one decimal, half up), or "unknown".
df_figures() {
  awk 'NR == 2 { size = $2 * 1024; free = $4 * 1024 }
    END {
      if (NR != 2) { print "unknown"; exit }
      printf "%.1f GB free of %.1f GB\n", int(free / 1e8 + 0.5) / 10, int(size / 1e8 + 0.5) / 10
    }'
}

# The figures of the data's disk: the host directory the node binds to
# /data, in its facts.
data_disk() {
  dir=${1#*\"binds\":[\"}
  dir=${dir%%:/data\"*}
  df -Pk "$dir" 2>/dev/null | df_figures
}

# The argument after "--validator-address" in docker inspect's
# {{json .Config.Cmd}}, its JSON escapes left as they are; nothing when
# there is none.
validator_of() {
  case $1 in
    *'"--validator-address","'*)
      old=${1#*\"--validator-address\",\"}
      echo "${old%%\"*}"
      ;;
  esac
}

# The program's look, before it asks and again right before it acts, at
# what must not stand in its way: its containers under their four names,
# and every container that runs, restarts or is paused, with its bindings.
# The bench's engine has none, so nothing is judged here; with some, the
# same inspects follow.
guard() {
  names=$(docker ps -a --filter 'name=^orvo-node$' --filter 'name=^orvo-node-previous$' \
    --filter 'name=^orvo-node-new$' --filter 'name=^orvo-node-aside$' --format '{{.Names}}' 2>/dev/null)
  if [ -n "$names" ]; then
    # shellcheck disable=SC2086
    docker inspect --type container $names --format "$facts}" >/dev/null 2>&1
  fi
  active=$(docker ps -a -q --no-trunc --filter status=running --filter status=restarting \
    --filter status=paused 2>/dev/null)
  if [ -n "$active" ]; then
    # shellcheck disable=SC2086
    docker inspect --type container $active --format "$facts,\"mounts\":{{json .Mounts}}}" >/dev/null 2>&1
  fi
}
facts='{"command":{{json .Config.Cmd}},"binds":{{json .HostConfig.Binds}},"status":{{json .State.Status}},"restarts":{{json .RestartCount}},"image":{{json .Image}},"id":{{json .Id}},"name":{{json .Name}},"imageName":{{json .Config.Image}},"labels":{{json .Config.Labels}},"entrypoint":{{json .Config.Entrypoint}}'

install() {
  # The engine the client points at names the record of a swap in
  # progress: asked once, right after the run's lock.
  docker context inspect --format '{{.Name}} {{.Endpoints.docker.Host}}' >/dev/null 2>&1
  echo "==> ORVO node installer"
  if ! command -v docker >/dev/null 2>&1; then
    echo "Docker isn't installed. Get it first:"
    echo "  https://www.docker.com/products/docker-desktop/"
    exit 1
  fi
  echo "==> Checking Docker is running..."
  if ! docker info >/dev/null 2>&1; then
    open -a Docker >/dev/null 2>&1
    printf 'Waiting for Docker to come up'
    # 60 attempts (dockerWaitAttempts), a 1 s pause after each failed one
    # (waitPause).
    up=no attempt=0
    while [ "$attempt" -lt 60 ]; do
      if docker info >/dev/null 2>&1; then
        up=yes
        break
      fi
      printf .
      sleep 1
      attempt=$((attempt + 1))
    done
    echo
    if [ "$up" = no ]; then
      echo "Docker never came up. Start Docker Desktop manually and re-run this."
      exit 1
    fi
  fi
  guard
  address=
  while [ $# -gt 1 ]; do
    [ "$1" != --validator-address ] || address=$2
    shift
  done
  if [ -z "$address" ]; then
    # Both names in one call: it fails when one is missing, and still
    # prints the other.
    nodes=$(docker inspect --type container orvo-node orvo-node-previous \
      --format '{{.Name}} {{json .Config.Cmd}}' 2>/dev/null)
    current='' previous='' cmd='' kept=''
    while IFS= read -r line; do
      case $line in
        '/orvo-node '*) current=yes cmd=${line#* } ;;
        '/orvo-node-previous '*) previous=yes kept=${line#* } ;;
      esac
    done <<NODES
$nodes
NODES
    old=$(validator_of "$cmd")
    if [ -n "$old" ]; then
      echo "==> The stopped orvo-node ran as validator $old; enter that address again to keep it."
    elif [ -z "$current" ] && [ -n "$previous" ]; then
      old=$(validator_of "$kept")
      what="validator $old"
      [ -n "$old" ] || what="sync only"
      echo "==> No orvo-node container, but the last update kept the node before it as orvo-node-previous ($what), stopped: orvo-node-installer --rollback starts it again."
    fi
    printf 'Run as a validator? Stake 50+ ORVO on the Staking contract first (see %s/run-a-node), then enter that address here -- or press Enter to just sync: ' "$host"
    # A terminal has echoed the line feed of a typed answer.
    if read -r address; then [ -t 0 ] || echo; else echo; fi
  fi
  case $(docker info 2>&1) in
    *"Docker Desktop"*) net="-p 17000:7000 -p 127.0.0.1:8000:8000" ;;
    *) net="--network host" ;;
  esac
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-node-XXXXXXXX") || exit 1
  cat >"$work/Dockerfile" <<DOCKERFILE
FROM debian:bookworm-slim
RUN apt-get update && apt-get install -y --no-install-recommends ca-certificates curl \\
 && curl --proto '=https' -fsSL -o /usr/local/bin/quillstan-chain https://$host/download/quillstan-chain-linux-x86_64 \\
 && chmod +x /usr/local/bin/quillstan-chain \\
 && apt-get purge -y curl && apt-get autoremove -y && rm -rf /var/lib/apt/lists/*
ENTRYPOINT ["/usr/local/bin/quillstan-chain"]
DOCKERFILE
  echo "==> Building image..."
  docker build --no-cache --platform linux/amd64 --iidfile "$work/image-id" \
    --label "$label" -t quillstan-chain:minimal "$work" || {
    echo "docker build failed"
    exit 1
  }
  mkdir -p "$PWD/data"
  # The engine must see the data directory: a marker of random content,
  # read back through a short container with the same binding.
  token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  marker=".orvo-node-installer-check-$token"
  content="orvo-node-installer data check $token"
  (set -C && printf '%s\n' "$content" >"$PWD/data/$marker") || exit 1
  seen=$(docker run --rm --label "$label" --platform linux/amd64 --network none --entrypoint /bin/cat \
    -v "$PWD/data:/data" quillstan-chain:minimal "/data/$marker" 2>&1)
  rm -f "$PWD/data/$marker"
  if [ "$seen" != "$content" ]; then
    echo "the Docker engine cannot see the data directory $PWD/data"
    exit 1
  fi
  guard
  echo "==> Starting node..."
  docker rm -f orvo-node >/dev/null 2>&1
  set --
  [ -z "$address" ] || set -- --validator-address "$address"
  if [ -n "$address" ]; then
    echo "==> Running as validator $address (make sure it's already staked 50+ ORVO)"
  fi
  # shellcheck disable=SC2086
  # The log's bounds: logFileSize and logFiles.
  docker run -d --platform linux/amd64 --name orvo-node $net --restart unless-stopped \
    --stop-timeout 60 --label "$label" --log-opt max-size=32m --log-opt max-file=3 \
    -v "$PWD/data:/data" quillstan-chain:minimal --p2p-port 7000 --rpc-port 8000 \
    --peers 198.51.100.10:7000,198.51.100.11:7000 --data-dir /data "$@" || {
    echo "docker run failed"
    exit 1
  }
  echo "==> Waiting for RPC to come up..."
  # 20 attempts (readinessAttempts) of 2 s each at most
  # (readinessAttemptLimit), a 1 s pause after each failed one (waitPause).
  attempt=0
  while [ "$attempt" -lt 20 ]; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -m 2 -H 'Content-Type: application/json' \
      --data-binary "$request" http://127.0.0.1:8000/)
    if [ "$code" = 200 ]; then
      echo "==> Node is up. RPC responding on port 8000."
      break
    fi
    sleep 1
    attempt=$((attempt + 1))
  done
  echo "==> Container 'orvo-node' is running."
  echo "    Logs:  docker logs -f orvo-node"
  echo "    Stop:  docker stop orvo-node"
  # The program's images that no tag names, left by an earlier run, go by
  # their ids; the engine keeps one a container uses.
  for image in $(docker image ls --quiet --no-trunc --filter dangling=true \
    --filter label=network.orvo.node-installer 2>/dev/null); do
    docker rmi "$image" >/dev/null 2>&1
  done
  rm -rf "$work"
}

if [ -n "$(container_status)" ]; then
  status_report
else
  install "$@"
fi
