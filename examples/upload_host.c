/* The smallest complete host: one upload exchange against a recorded
 * device stream. Sends (prints) the request, feeds the stream in uneven
 * reads as a serial link delivers them, prints every decoded frame, and
 * sends (prints) the stop command.
 *
 * One call of parse_port_data says only that it decoded at least one frame,
 * and its records keep the last of each kind, so a read that brings several
 * frames in one call shows only the last. A frame is decoded only by its
 * tail byte 5F, so each read is fed up to and including each 5F in a call
 * of its own (and the rest after the last 5F in another): every frame is
 * seen, at about one call per frame. */
#include <stdio.h>
#include <string.h>

#include "zorvane.h"

static void print_bytes(const char *label, const uint8_t *bytes, size_t n)
{
    size_t k;
    printf("%s", label);
    for (k = 0; k < n; ++k)
        printf(" %02X", bytes[k]);
    printf("\n");
}

static void print_words(const char *label, const uint16_t *words, size_t n)
{
    size_t k;
    printf("%s", label);
    for (k = 0; k < n; ++k)
        printf(" %u", (unsigned)words[k]);
    printf("\n");
}

struct host {
    port_values values;
    port_table table, last_table;
    unsigned frames;
};

static void show_frame(struct host *host)
{
    ++host->frames;
    print_words("values:", host->values.words, 7);
    if (memcmp(&host->table, &host->last_table, sizeof host->table) != 0) {
        print_words("table: ", host->table.words, 32);
        host->last_table = host->table;
    }
}

/* Feeds one read (n <= 255) up to and including each 5F per call. */
static void feed_read(struct host *host, const uint8_t *read, size_t n)
{
    size_t at = 0;
    while (at < n) {
        const uint8_t *tail = (const uint8_t *)memchr(read + at, 0x5F, n - at);
        size_t end = tail ? (size_t)(tail - read) + 1 : n;
        if (parse_port_data(read + at, (uint8_t)(end - at), &host->values, &host->table))
            show_frame(host);
        at = end;
    }
}

int main(int argc, char **argv)
{
    /* Read sizes as a serial link hands them over: a frame may be split
     * anywhere, and one read may hold several frames. */
    static const size_t read_sizes[] = {1, 7, 64, 255, 13, 100, 2, 31};
    uint8_t command[7];
    uint8_t read[255];
    struct host host;
    unsigned turn = 0;
    size_t n;
    FILE *stream;

    if (argc != 2) {
        fprintf(stderr, "usage: %s STREAM_FILE\n", argv[0]);
        return 2;
    }
    stream = fopen(argv[1], "rb");
    if (!stream) {
        perror(argv[1]);
        return 1;
    }
    memset(&host, 0, sizeof host);

    request_upload_port_data(command, 0x01, 0x00);
    print_bytes("request:", command, 7);

    while ((n = fread(read, 1, read_sizes[turn++ % 8], stream)) > 0)
        feed_read(&host, read, n);
    if (ferror(stream)) {
        perror(argv[1]);
        fclose(stream);
        return 1;
    }
    fclose(stream);

    stop_upload_port_data(command);
    print_bytes("stop:   ", command, 5);
    printf("%u frames\n", host.frames);
    return 0;
}
