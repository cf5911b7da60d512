/* The sample client: records which version started, with which libraries, and when. */
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifndef SAMPLE_VERSION
#error "SAMPLE_VERSION must name the version number"
#endif
#ifndef SAMPLE_DISPLAY
#error "SAMPLE_DISPLAY must name the display version"
#endif

/* The environment variable naming the record file, and the file used without it. */
#define RECORD_VARIABLE "OV3_CLIENT_RECORD"
#define RECORD_FALLBACK "orvane3-client-starts.log"

int ov_core_version(void);
uint32_t ov_core_checksum(uint32_t);
int ov_render_version(void);
uint32_t ov_render_checksum(uint32_t);
#if SAMPLE_LEVEL == 0
int ov_legacy_version(void);
uint32_t ov_legacy_checksum(uint32_t);
#endif
#if SAMPLE_LEVEL >= 2
int ov_net_version(void);
uint32_t ov_net_checksum(uint32_t);
#endif

/* The record file: $OV3_CLIENT_RECORD, else the fallback name in $TMPDIR (or /tmp). */
static void record_path(char *path, size_t size)
{
    const char *named = getenv(RECORD_VARIABLE);
    if (named && *named) {
        snprintf(path, size, "%s", named);
        return;
    }
    const char *tmp = getenv("TMPDIR");
    snprintf(path, size, "%s/%s", tmp && *tmp ? tmp : "/tmp", RECORD_FALLBACK);
}

/* The library versions as "core=N render=N ...", and a checksum that ran all their code. */
static void describe_libraries(char *text, size_t size, uint32_t *checksum)
{
    uint32_t sum = ov_core_checksum(1) ^ ov_render_checksum(2);
    int used = snprintf(text, size, "core=%d render=%d", ov_core_version(), ov_render_version());
#if SAMPLE_LEVEL == 0
    sum ^= ov_legacy_checksum(3);
    snprintf(text + used, size - (size_t)used, " legacy=%d", ov_legacy_version());
#elif SAMPLE_LEVEL >= 2
    sum ^= ov_net_checksum(4);
    snprintf(text + used, size - (size_t)used, " net=%d", ov_net_version());
#else
    (void)used;
#endif
    *checksum = sum;
}

int main(int argc, char **argv)
{
    if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        printf("Orvane 3 sample client %s: appends one line per start to $%s "
               "(default $TMPDIR/%s) and exits.\n",
               SAMPLE_DISPLAY, RECORD_VARIABLE, RECORD_FALLBACK);
        return 0;
    }
    char path[PATH_MAX];
    char libraries[256];
    uint32_t checksum;
    record_path(path, sizeof path);
    describe_libraries(libraries, sizeof libraries, &checksum);

    FILE *record = fopen(path, "a");
    if (!record) {
        fprintf(stderr, "ov3client_mac: cannot open %s: %s\n", path, strerror(errno));
        return 1;
    }
    fprintf(record, "version=%d display=%s %s checksum=%08x started=%lld pid=%ld\n",
            SAMPLE_VERSION, SAMPLE_DISPLAY, libraries, (unsigned)checksum,
            (long long)time(NULL), (long)getpid());
    return fclose(record) == 0 ? 0 : 1;
}
