/* A C99 host: the public header compiles as C with -pedantic, and the
 * library is callable from C. */
#include <stdio.h>
#include <string.h>

#include "zorvane.h"

int main(void)
{
    static const uint8_t expected_request[7] = {0xFA, 0xE5, 0x02, 0x00, 0x01, 0x02, 0x5F};
    static const uint8_t expected_stop[5] = {0xFA, 0xE4, 0x00, 0x00, 0x5F};
    static const uint8_t frame[20] = {0xFA, 0xA5, 0x0F, 0x00, 0x00, 0x34, 0x12, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0,    0,    0,    0, 0x5F};
    uint8_t buf[8];
    uint8_t quiet[250];
    port_values values;
    port_table table;

    memset(quiet, 0, sizeof quiet);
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
