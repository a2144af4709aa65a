/* Built with clang for the MSVC target and linked by lld-link against
 * Zorvane.lib alone, with no C runtime: proves the import library is one
 * that MSVC's linker accepts. The process's exit code is the entry point's
 * result. */
#include <zorvane.h>

int mainCRTStartup(void)
{
    uint8_t buf[7];
    request_upload_port_data(buf, 0x12, 0x34);
    if (buf[0] != 0xFA || buf[1] != 0xE5 || buf[4] != 0x12 || buf[5] != 0x34 || buf[6] != 0x5F)
        return 1;
    return 0;
}
