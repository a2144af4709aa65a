/* Calls the installed library from C and checks the bytes it writes. */
#include <stdio.h>
#include <string.h>

#include <zorvane.h>

int main(void)
{
    static const uint8_t request[7] = {0xFA, 0xE5, 0x02, 0x00, 0x0A, 0x0B, 0x5F};
    /* The bytes not listed are zero, the last one included, since the parser tests just the length
       and the head byte. 10 27 reads as 0x2710. */
    static const uint8_t report[19] = {0xFA, 0xA5, 0x0E, 0x00, 0x10, 0x27};
    uint8_t buf[7];
    uint8_t frame[25] = {0x0F};
    sbus_data channels;
    port_values values;
    int k;

    request_upload_port_data(buf, 0x0A, 0x0B);
    if (memcmp(buf, request, sizeof request) != 0) {
        fputs("c consumer: request bytes differ\n", stderr);
        return 1;
    }
    for (k = 0; k < 16; ++k)
        channels.channels[k] = 2047;
    encode_sbus_data_v1(frame, &channels);
    /* Sixteen channels of eleven one bits fill bytes 1-22 exactly; bytes 23 and 24 are the flags
       and the end byte, and byte 0 must keep the caller's 0x0F. */
    if (frame[0] != 0x0F || frame[1] != 0xFF || frame[22] != 0xFF || frame[23] != 0 ||
        frame[24] != 0) {
        fputs("c consumer: SBUS frame differs\n", stderr);
        return 1;
    }
    if (!parse_hid_compatible_device(&values, report, 19) || values.words[0] != 0x2710) {
        fputs("c consumer: HID report not parsed\n", stderr);
        return 1;
    }
    puts("c consumer: ok");
    return 0;
}
