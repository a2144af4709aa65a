/* The parser as a host outside this build sees it: the library is loaded by
 * its file name and parse_port_data found by its plain name, and a stream is
 * fed to it in fixed chunks, again and again. Each round times one pass of
 * the parser and one of the baseline over the same bytes in the same chunks,
 * in alternating order. The baseline is the floor (a memcpy of each chunk
 * and a memchr scan for every 0xFA in it) or, given a second stream, the
 * parser over that stream, per byte.
 *
 * usage: outside_host LIBRARY CHUNK REPS ROUNDS STREAM [BASELINE_STREAM]
 * prints: parse P base B best_ratio R paired_ratio Q
 *   P, B: ns per byte, best round of each; R = P / B; Q: the median of the
 *   rounds' own ratios (both sides in the same round). */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef uint8_t (*parse_fn)(const uint8_t *, uint8_t, uint16_t *, uint16_t *);

enum { MAX_STREAM = 1 << 20, MAX_ROUNDS = 1001 };

static parse_fn parse;
static uint16_t values[8], table[33];
static volatile unsigned sink_result;

static double now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static size_t read_stream(const char *path, uint8_t *to)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return 0;
    size_t n = fread(to, 1, MAX_STREAM, f);
    fclose(f);
    return n;
}

static double parse_pass(const uint8_t *data, size_t n, size_t chunk, long reps)
{
    unsigned acc = 0;
    double t0 = now_ns();
    for (long r = 0; r < reps; r++)
        for (size_t o = 0; o < n; o += chunk) {
            size_t l = n - o < chunk ? n - o : chunk;
            acc += parse(data + o, (uint8_t)l, values, table);
        }
    double t = now_ns() - t0;
    sink_result += acc;
    return t;
}

static double floor_pass(const uint8_t *data, size_t n, size_t chunk, long reps)
{
    /* A fixed place, as the parser's buffer has. */
    static uint8_t buf[512] __attribute__((aligned(64)));
    size_t hits = 0;
    double t0 = now_ns();
    for (long r = 0; r < reps; r++)
        for (size_t o = 0; o < n; o += chunk) {
            size_t l = n - o < chunk ? n - o : chunk;
            memcpy(buf, data + o, l);
            __asm__ volatile("" ::: "memory");
            const uint8_t *p = buf, *e = buf + l;
            while ((p = memchr(p, 0xFA, (size_t)(e - p))) != NULL) {
                hits++;
                p++;
            }
        }
    double t = now_ns() - t0;
    sink_result += (unsigned)hits;
    return t;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: outside_host LIBRARY CHUNK REPS ROUNDS STREAM [BASELINE_STREAM]\n");
        return 2;
    }
    static uint8_t data[MAX_STREAM] __attribute__((aligned(64)));
    static uint8_t base[MAX_STREAM] __attribute__((aligned(64)));
    long chunk = strtol(argv[2], NULL, 10), reps = strtol(argv[3], NULL, 10);
    long rounds = strtol(argv[4], NULL, 10);
    if (chunk < 1 || chunk > 255 || reps < 1 || rounds < 1 || rounds > MAX_ROUNDS) {
        fprintf(stderr, "outside_host: CHUNK must be 1 to 255, REPS at least 1, ROUNDS 1 to %d\n",
                MAX_ROUNDS);
        return 2;
    }
    void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    parse = h ? (parse_fn)dlsym(h, "parse_port_data") : NULL;
    if (!parse) {
        fprintf(stderr, "outside_host: cannot load parse_port_data from %s\n", argv[1]);
        return 1;
    }
    size_t n = read_stream(argv[5], data), nb = n;
    if (argc == 7)
        nb = read_stream(argv[6], base);
    if (n == 0 || nb == 0) {
        fprintf(stderr, "outside_host: cannot read the stream, or it is empty\n");
        return 1;
    }
    static double ratios[MAX_ROUNDS];
    double best_p = 1e300, best_b = 1e300;
    for (long k = 0; k < rounds; k++) {
        double p = 0, b = 0;
        for (int side = 0; side < 2; side++) {
            if ((side == 0) == (k % 2 == 0))
                p = parse_pass(data, n, (size_t)chunk, reps) / ((double)reps * (double)n);
            else if (argc == 7)
                b = parse_pass(base, nb, (size_t)chunk, reps) / ((double)reps * (double)nb);
            else
                b = floor_pass(data, n, (size_t)chunk, reps) / ((double)reps * (double)n);
        }
        ratios[k] = p / b;
        if (p < best_p)
            best_p = p;
        if (b < best_b)
            best_b = b;
    }
    qsort(ratios, (size_t)rounds, sizeof ratios[0], by_value);
    printf("parse %.4f base %.4f best_ratio %.3f paired_ratio %.3f\n", best_p, best_b,
           best_p / best_b, ratios[rounds / 2]);
    return 0;
}
