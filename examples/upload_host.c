/* The smallest complete host: one upload exchange against a recorded
 * device stream. Sends (prints) the request, feeds the stream in uneven
 * chunks as a serial link delivers it, prints every decoded update, and
 * sends (prints) the stop command. */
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

int main(int argc, char **argv)
{
    static const size_t chunk_sizes[] = {1, 7, 64, 255, 13, 100, 2, 31};
    uint8_t command[7];
    uint8_t chunk[255];
    port_values values;
    port_table table, last_table;
    unsigned updates = 0, turn = 0;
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
    memset(&values, 0, sizeof values);
    memset(&table, 0, sizeof table);
    last_table = table;

    request_upload_port_data(command, 0x01, 0x00);
    print_bytes("request:", command, 7);

    while ((n = fread(chunk, 1, chunk_sizes[turn++ % 8], stream)) > 0) {
        if (!parse_port_data(chunk, (uint8_t)n, &values, &table))
            continue;
        ++updates;
        print_words("values:", values.words, 7);
        if (memcmp(&table, &last_table, sizeof table) != 0) {
            print_words("table: ", table.words, 32);
            last_table = table;
        }
    }
    if (ferror(stream)) {
        perror(argv[1]);
        fclose(stream);
        return 1;
    }
    fclose(stream);

    stop_upload_port_data(command);
    print_bytes("stop:   ", command, 5);
    printf("%u updates\n", updates);
    return 0;
}
