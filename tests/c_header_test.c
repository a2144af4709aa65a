/* A C99 host: the public header compiles as C with -pedantic, and the
 * library is callable from C. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "zorvane.h"

/* Records are packed arrays of 16-bit words, as hosts and bindings read them. */
static int layout_ok(void)
{
    /* Each size is the word count times two bytes: 7 words make 14, 32 make 64, 11 make 22 and 16
       make 32, so padding or a wider element would show here. The last term names an element
       through a null pointer, which is fine because sizeof does not evaluate it. */
    return sizeof(port_values) == 14 && sizeof(port_table) == 64 &&
           sizeof(game_controller_state) == 22 && sizeof(sbus_data) == 32 &&
           sizeof(std_sbus_data) == 32 && offsetof(port_values, words) == 0 &&
           offsetof(port_table, words) == 0 && offsetof(game_controller_state, fields) == 0 &&
           offsetof(sbus_data, channels) == 0 && offsetof(std_sbus_data, channels) == 0 &&
           sizeof(((port_table *)0)->words[0]) == 2;
}

int main(void)
{
    static const uint8_t expected_request[7] = {0xFA, 0xE5, 0x02, 0x00, 0x01, 0x02, 0x5F};
    static const uint8_t expected_stop[5] = {0xFA, 0xE4, 0x00, 0x00, 0x5F};
    /* Bytes 2-3 declare 15 payload bytes: type 0, then seven little-endian words, of which 34 12
       is 0x1234. Four header bytes and the tail bring that to 20. */
    static const uint8_t frame[20] = {0xFA, 0xA5, 0x0F, 0x00, 0x00, 0x34, 0x12, 0, 0, 0,
                                      0,    0,    0,    0,    0,    0,    0,    0, 0, 0x5F};
    uint8_t buf[8];
    uint8_t quiet[250];
    port_values values;
    port_table table;

    if (!layout_ok()) {
        fputs("record layout differs from the header's promise\n", stderr);
        return 1;
    }
    memset(quiet, 0, sizeof quiet);
    /* The fill differs from what the frame brings: words[1] must change to 0, while the table must
       keep 0xFFFF because type 0 carries no table. */
    memset(&values, 0xFF, sizeof values);
    memset(&table, 0xFF, sizeof table);

    request_upload_port_data(buf, 1, 2);
    if (memcmp(buf, expected_request, sizeof expected_request) != 0) {
        fputs("request bytes differ\n", stderr);
        return 1;
    }
    stop_upload_port_data(buf);
    if (memcmp(buf, expected_stop, sizeof expected_stop) != 0) {
        fputs("stop bytes differ\n", stderr);
        return 1;
    }
    /* The length argument is 8 bits wide, so 500 zeros take two calls; 496 are enough to settle
       any frame the parser may hold. */
    parse_port_data(quiet, sizeof quiet, NULL, NULL);
    parse_port_data(quiet, sizeof quiet, NULL, NULL);
    if (parse_port_data(frame, sizeof frame, &values, &table) != 1 || values.words[0] != 0x1234 ||
        values.words[1] != 0 || table.words[0] != 0xFFFF) {
        fputs("port-data frame not decoded\n", stderr);
        return 1;
    }
    puts("ok");
    return 0;
}
