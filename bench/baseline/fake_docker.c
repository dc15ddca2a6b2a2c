/* A docker command line for the inventory bench that costs next to
 * nothing: the same answers as bench/fake_docker.sh (which documents them),
 * printed by a small compiled program, so that the bench compares the work
 * of the inventory with that of a shell, not the cost of a shell fake. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Separators of the answers, as used here: US ends each field, FS ends each item of a list field,
   RS ends each label pair, and GS then a newline end a record. */
#define US "\037"
#define FS "\034"
#define RS "\036"
#define GS "\035"

static void container(FILE* o, long i, const char* id) {
  long app = i / 10;
  fprintf(o, "%ld" US "\"%s\"" US "\"/k8s_app-%ld_app-%ld-pod-%ld\"" US "\"%.12s\"" US
          "\"2024-03-01T10:%02ld:%02ld.123456789Z\"" US,
          10000 + i, id, app, app, i, id, i / 60 % 60, i % 60);
  /* Ten consecutive containers share one image, index i / 10, which image() describes for that n. */
  fprintf(o, "\"sha256:1a6e%060lx\"" US "\"container:beef%060lx\"" US, i / 10, i);
  fprintf(o, "\"/usr/local/bin/app-%ld\"" FS "\"--port=8080\"" FS "\"--log-level=info\"" FS "\"serve\"" FS US, app);
  fprintf(o, "\"seccomp=unconfined\"" FS US "8080/tcp/0.0.0.0/%ld,9090/tcp//," US "10.244.%ld.%ld/24," US,
          30000 + i, i / 250, i % 250 + 2);
  fprintf(o, "\"io.kubernetes.container.name\"" FS "\"app-%ld\"" RS, app);
  fprintf(o, "\"io.kubernetes.pod.name\"" FS "\"app-%ld-7d9f8c6b5-%ld\"" RS, app, i);
  fprintf(o, "\"io.kubernetes.pod.namespace\"" FS "\"production\"" RS);
  fprintf(o, "\"io.kubernetes.pod.uid\"" FS "\"%ld-1111-2222-3333-%ld\"" RS, i, i);
  fprintf(o, "\"io.kubernetes.container.restartCount\"" FS "\"0\"" RS);
  fprintf(o, "\"io.kubernetes.container.terminationMessagePath\"" FS "\"/dev/termination-log\"" RS);
  fprintf(o, "\"annotation.io.kubernetes.container.hash\"" FS "\"%ld\"" RS, i * 7919);
  fprintf(o, "\"app.kubernetes.io/part-of\"" FS "\"shop\"" RS);
  fprintf(o, "\"org.opencontainers.image.source\"" FS "\"https://git.example/app-%ld\"" RS, app);
  fprintf(o, "\"maintainer\"" FS "\"Platform Team <platform@example.com>\"" RS GS "\n");
}

static void image(FILE* o, long n, const char* id) {
  fprintf(o, "\"%s\"" US "\"\"" US "\"2024-02-14T00:00:00.%09ldZ\"" US "\"20.10.23\"" US "\"\"" US "%ld" US, id, n,
          180000000 + n);
  fprintf(o, "\"serve\"" FS US "\"/usr/local/bin/app-%ld\"" FS US, n);
  fprintf(o, "\"registry.example/app-%ld:1.%ld\"" FS "\"registry.example/app-%ld:latest\"" FS US, n, n, n);
  fprintf(o, "\"registry.example/app-%ld@sha256:%064lx\"" FS US, n, n);
  /* Eight layers per image, numbered n * 8 + k, so no two images share a layer. */
  for (long k = 0; k < 8; k++) fprintf(o, "\"sha256:%064lx\"" FS, n * 8 + k);
  fprintf(o, US "\"maintainer\"" FS "\"Platform Team <platform@example.com>\"" RS);
  fprintf(o, "\"org.opencontainers.image.version\"" FS "\"1.%ld\"" RS "\"org.opencontainers.image.licenses\"" FS
          "\"Apache-2.0\"" RS GS "\n", n);
}

/* Each argument ends in a NUL byte and each call in a newline, which recorded_script reads back;
   an unset variable or a file that cannot open logs nothing. */
static void log_call(int argc, char** argv) {
  const char* path = getenv("QX_BENCH_DOCKER_LOG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  for (int i = 1; i < argc; i++) fprintf(f, "%s%c", argv[i], 0);
  fputc('\n', f);
  fclose(f);
}

int main(int argc, char** argv) {
  static char buf[1 << 16];
  /* A 64 KiB full buffer keeps a large inspect answer to few writes, so a write failure shows only
     at the final fflush. */
  setvbuf(stdout, buf, _IOFBF, sizeof buf);
  log_call(argc, argv);
  int at = 1, inspect = 0;
  for (; at < argc; at++) {
    if (!strcmp(argv[at], "ps")) {
      /* An unset count means no containers; each id is the prefix plus the index in 58 hex digits. */
      long n = atol(getenv("QX_BENCH_CONTAINERS") ? getenv("QX_BENCH_CONTAINERS") : "0");
      for (long i = 0; i < n; i++) printf("c0ffee%058lx\n", i);
      return 0;
    }
    if (!strcmp(argv[at], "inspect")) {
      inspect = 1;
      break;
    }
  }
  if (!inspect) return 1;
  int is_container = 0;
  /* Only the arguments after the first --format= are ids; a format naming State means containers,
     any other means images, and without --format nothing is printed. */
  for (at++; at < argc; at++) {
    if (!strncmp(argv[at], "--format=", 9)) {
      is_container = strstr(argv[at], "State") != NULL;
      at++;
      break;
    }
  }
  for (; at < argc; at++) {
    const char* id = argv[at];
    /* id + 6 skips the six-character prefix that ps prints, giving back the index. */
    if (is_container) container(stdout, strtol(id + 6, NULL, 16), id);
    else image(stdout, strtol(id + 11, NULL, 16), id);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
