/* Writes the data files that make the sample product large, at version 1 or 2.
 *   scale LEVEL FILES BYTES SEED CONTENTS
 * Version 1 has FILES files of BYTES bytes in all below CONTENTS/Resources/data/: texts,
 * incompressible blobs and half-compressible assets, a few large and many small. Version 2
 * derives from it the way releases do: about 4 % of the files get small edits (patched), 4 %
 * are rewritten (downloaded whole), 2 % and the directory "retired" are gone, and 2 % are new.
 * Everything follows from SEED, so both versions can be written independently. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct rng { uint64_t s; };
static uint64_t next(struct rng *r) { return r->s = mix(r->s); }

static const char *const words[] = {
    "orvane", "client", "update", "window", "message", "server", "account", "network",
    "profile", "setting", "channel", "version", "library", "resource", "session", "display",
    "the", "a", "of", "and", "to", "in", "is", "for", "with", "on", "when", "this", "that"};

enum kind { TEXT, BLOB, ASSET };

static void fill(enum kind kind, struct rng *r, unsigned char *buf, size_t size)
{
    size_t at = 0;
    while (at < size) {
        if (kind == BLOB) {
            uint64_t v = next(r);
            for (int i = 0; i < 8 && at < size; i++, v >>= 8)
                buf[at++] = (unsigned char)v;
        } else if (kind == TEXT) {
            const char *w = words[next(r) % (sizeof words / sizeof *words)];
            size_t n = strlen(w);
            for (size_t i = 0; i < n && at < size; i++)
                buf[at++] = (unsigned char)w[i];
            if (at < size)
                buf[at++] = next(r) % 11 ? ' ' : '\n';
        } else { /* a block of random bytes, then a repeat of an earlier stretch */
            size_t run = 64 + next(r) % 512;
            for (size_t i = 0; i < run && at < size; i++)
                buf[at++] = (unsigned char)next(r);
            if (at > 1024) {
                size_t from = next(r) % (at - 512), len = 64 + next(r) % 448;
                for (size_t i = 0; i < len && at < size; i++)
                    buf[at++] = buf[from + i];
            }
        }
    }
}

static int make_dirs(char *path)
{
    for (char *p = path + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        int rc = mkdir(path, 0755);
        *p = '/';
        if (rc != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

static int write_file(const char *contents, const char *name, const unsigned char *buf, size_t size)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/Resources/data/%s", contents, name);
    FILE *f = make_dirs(path) == 0 ? fopen(path, "wb") : NULL;
    if (!f || fwrite(buf, 1, size, f) != size || fclose(f) != 0) {
        fprintf(stderr, "scale: cannot write %s\n", path);
        return -1;
    }
    return 0;
}

static const char *const suffixes[] = {"txt", "bin", "dat"};

static void name_of(char *out, size_t cap, long i, long files, enum kind kind)
{
    /* The last directory is one that version 2 drops as a whole. */
    if (i >= files - files / 40 - 1)
        snprintf(out, cap, "retired/item%05ld.%s", i, suffixes[kind]);
    else
        snprintf(out, cap, "part%02ld/item%05ld.%s", i % 24, i, suffixes[kind]);
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: scale LEVEL FILES BYTES SEED CONTENTS\n");
        return 2;
    }
    const int level = atoi(argv[1]);
    const long files = atol(argv[2]);
    const double bytes = atof(argv[3]);
    const uint64_t seed = strtoull(argv[4], NULL, 10);
    const char *contents = argv[5];
    if (files < 1 || bytes < files || (level != 1 && level != 2))
        return 2;

    /* Sizes: weights with a long tail, so that a few files hold much of the bytes. */
    double *weight = malloc(sizeof(double) * (size_t)files), sum = 0;
    for (long i = 0; i < files; i++) {
        double u = (double)(mix(seed ^ (uint64_t)i) % 10000) / 10000.0;
        weight[i] = 1.0 / (1.02 - u);
        sum += weight[i];
    }
    unsigned char *buf = NULL;
    size_t cap = 0;
    for (long i = 0; i < files + files / 50; i++) {
        const int fate = (int)(mix(seed * 7 + (uint64_t)i) % 100); /* what version 2 does */
        const int added = i >= files;
        if (level == 1 && added)
            continue;
        if (level == 2 && !added && (fate < 2 || i >= files - files / 40 - 1))
            continue;
        const enum kind kind = (enum kind)(mix(seed * 3 + (uint64_t)i) % 3);
        size_t size = added ? 4096 + mix(seed + (uint64_t)i) % 65536
                            : (size_t)(bytes * weight[i] / sum) + 1;
        if (size > cap) {
            free(buf);
            buf = malloc(cap = size);
        }
        struct rng r = {seed ^ (uint64_t)i << 20};
        if (level == 2 && fate >= 6 && fate < 10)
            r.s ^= 0x5eedull; /* rewritten */
        fill(kind, &r, buf, size);
        if (level == 2 && fate >= 2 && fate < 6) {
            /* a few small edits spread over the file */
            for (int e = 0; e < 3; e++) {
                size_t at = mix(r.s + (uint64_t)e) % size;
                for (size_t k = 0; k < 200 && at + k < size; k++)
                    buf[at + k] ^= (unsigned char)(k * 31 + 1);
            }
        }
        char name[256];
        if (added)
            snprintf(name, sizeof name, "added/new%05ld.%s", i, suffixes[kind]);
        else
            name_of(name, sizeof name, i, files, kind);
        if (write_file(contents, name, buf, size) != 0)
            return 1;
    }
    free(buf);
    free(weight);
    return 0;
}
