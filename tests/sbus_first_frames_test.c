/* A fresh process: the v2 end byte starts at 04, and v1 frames between v2
 * frames do not advance it. Kept apart from the other tests, which may have
 * used the process-wide counter already. */
#include <stdio.h>

#include "zorvane.h"

int main(void)
{
    static const uint8_t expected[] = {0x04, 0x00, 0x14, 0x24, 0x34, 0x04};
    sbus_data channels = {{0}};
    uint8_t frame[25] = {0};
    unsigned k;

    for (k = 0; k < sizeof expected; ++k) {
        if (k == 1)
            encode_sbus_data_v1(frame, &channels);
        else
            encode_sbus_data_v2(frame, &channels);
        if (frame[24] != expected[k]) {
            fprintf(stderr, "frame %u ends in %02X, expected %02X\n", k, frame[24], expected[k]);
            return 1;
        }
    }
    puts("ok");
    return 0;
}
