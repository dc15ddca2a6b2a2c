#!/bin/sh
# A docker command line for the inventory bench (bench/baseline/docker_inventory.cpp):
# "ps -q --no-trunc" lists $QX_BENCH_CONTAINERS running containers; "inspect"
# prints, for each id it is given, the record the container or the image
# template prints for a container of an ordinary node (a command with
# arguments, two ports, an address, ten labels) or for its image (one image
# per ten containers). It answers from the ids alone and reads no template.
# With $QX_BENCH_DOCKER_LOG set, each call appends its arguments there,
# each ended by a NUL, the call by a line end.
if [ -n "${QX_BENCH_DOCKER_LOG:-}" ]; then
  { for a in "$@"; do printf '%s\0' "$a"; done; printf '\n'; } >>"$QX_BENCH_DOCKER_LOG"
fi
US=$(printf '\037') FS=$(printf '\034') RS=$(printf '\036') GS=$(printf '\035')

container() {
  i=$1 app=app-$(($1 / 10))
  printf '%d%s"%s"%s"/k8s_%s_%s-pod-%d"%s"%.12s"%s"2024-03-01T10:%02d:%02d.123456789Z"%s' \
    $((10000 + i)) "$US" "$2" "$US" "$app" "$app" "$i" "$US" "$2" "$US" $((i / 60 % 60)) $((i % 60)) "$US"
  printf '"sha256:1a6e%060x"%s"container:beef%060x"%s' $((i / 10)) "$US" "$i" "$US"
  printf '"/usr/local/bin/%s"%s"--port=8080"%s"--log-level=info"%s"serve"%s%s' "$app" "$FS" "$FS" "$FS" "$FS" "$US"
  printf '"seccomp=unconfined"%s%s8080/tcp/0.0.0.0/%d,9090/tcp//,%s10.244.%d.%d/24,%s' \
    "$FS" "$US" $((30000 + i)) "$US" $((i / 250)) $((i % 250 + 2)) "$US"
  for kv in "io.kubernetes.container.name=$app" "io.kubernetes.pod.name=$app-7d9f8c6b5-$i" \
    "io.kubernetes.pod.namespace=production" "io.kubernetes.pod.uid=$i-1111-2222-3333-$i" \
    "io.kubernetes.container.restartCount=0" \
    "io.kubernetes.container.terminationMessagePath=/dev/termination-log" \
    "annotation.io.kubernetes.container.hash=$((i * 7919))" "app.kubernetes.io/part-of=shop" \
    "org.opencontainers.image.source=https://git.example/$app" \
    "maintainer=Platform Team <platform@example.com>"; do
    printf '"%s"%s"%s"%s' "${kv%%=*}" "$FS" "${kv#*=}" "$RS"
  done
  printf '%s\n' "$GS"
}

image() {
  n=$1
  printf '"%s"%s""%s"2024-02-14T00:00:00.%09dZ"%s"20.10.23"%s""%s%d%s' \
    "$2" "$US" "$US" "$n" "$US" "$US" "$US" $((180000000 + n)) "$US"
  printf '"serve"%s%s"/usr/local/bin/app-%d"%s%s' "$FS" "$US" "$n" "$FS" "$US"
  printf '"registry.example/app-%d:1.%d"%s"registry.example/app-%d:latest"%s%s' "$n" "$n" "$FS" "$n" "$FS" "$US"
  printf '"registry.example/app-%d@sha256:%064x"%s%s' "$n" "$n" "$FS" "$US"
  for k in 0 1 2 3 4 5 6 7; do printf '"sha256:%064x"%s' $((n * 8 + k)) "$FS"; done
  printf '%s"maintainer"%s"Platform Team <platform@example.com>"%s' "$US" "$FS" "$RS"
  printf '"org.opencontainers.image.version"%s"1.%d"%s"org.opencontainers.image.licenses"%s"Apache-2.0"%s' \
    "$FS" "$n" "$RS" "$FS" "$RS"
  printf '%s\n' "$GS"
}

case " $* " in
*" ps "*)
  i=0
  while [ "$i" -lt "${QX_BENCH_CONTAINERS:-0}" ]; do
    printf 'c0ffee%058x\n' "$i"
    i=$((i + 1))
  done
  exit 0 ;;
*" inspect "*) ;;
*) exit 1 ;;
esac
kind=image
while [ $# -gt 0 ]; do
  case $1 in
  --format=*State*) kind=container; shift; break ;;
  --format=*) shift; break ;;
  esac
  shift
done
for id in "$@"; do
  if [ "$kind" = container ]; then
    container $((0x${id#c0ffee})) "$id"
  else
    image $((0x${id#sha256:1a6e})) "$id"
  fi
done
