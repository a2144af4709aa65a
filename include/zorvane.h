/* SPDX-License-Identifier: MIT */
/*
 * zorvane.h - byte-level codecs for the device's port protocol, its HID
 * reports and SBUS output.
 *
 * State and threads
 * -----------------
 * The library allocates nothing, performs no I/O and keeps no pointer past a
 * call: every buffer and record belongs to the caller. It starts no thread
 * and takes no lock.
 *
 * Two functions keep process-wide state, shared by every caller in the
 * process and never reset by the library:
 *   - parse_port_data()     keeps up to 500 received bytes (an unfinished
 *                           frame) from one call to the next; 496 zero
 *                           bytes settle them (see "A new stream");
 *   - encode_sbus_data_v2() keeps the 8-bit frame counter that picks the
 *                           end byte.
 * Call each of them from one thread at a time. All other functions are pure
 * and may run concurrently on any number of threads.
 *
 * Pointers are never tested for null, except the two optional record
 * pointers of parse_port_data().
 */
#ifndef ZORVANE_H
#define ZORVANE_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZORVANE_BUILDING)
#    define ZORVANE_API __declspec(dllexport)
#  else
#    define ZORVANE_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ZORVANE_API __attribute__((visibility("default")))
#else
#  define ZORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Seven 16-bit words, filled from port-data frames of payload types 0 and 2
 * and from compatible-device HID reports. */
typedef struct port_values {
    uint16_t words[7];
} port_values;

/* 32 16-bit words, filled from port-data frames of payload types 1 and 2.
 * The device sends them as two runs of 16 words, one after the other: the
 * first run becomes words 0-15, the second words 16-31. */
typedef struct port_table {
    uint16_t words[32];
} port_table;

/* The 11 fields unpacked from a game-controller HID report. */
typedef struct game_controller_state {
    uint16_t fields[11];
} game_controller_state;

/* 16 SBUS channel values on the bus's 11-bit scale, 0 to 2047. */
typedef struct sbus_data {
    uint16_t channels[16];
} sbus_data;

/* 16 channel values on the standard scale; 1200 and above is full scale. */
typedef struct std_sbus_data {
    uint16_t channels[16];
} std_sbus_data;

/* The records are plain arrays of 16-bit words with no padding; hosts and
 * bindings rely on these sizes. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#  define ZORVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define ZORVANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: a negative array size stops the build. */
#  define ZORVANE_STATIC_ASSERT_JOIN2(a, b) a##b
#  define ZORVANE_STATIC_ASSERT_JOIN(a, b) ZORVANE_STATIC_ASSERT_JOIN2(a, b)
#  define ZORVANE_STATIC_ASSERT(cond, msg)                                                         \
    typedef char ZORVANE_STATIC_ASSERT_JOIN(zorvane_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif
ZORVANE_STATIC_ASSERT(sizeof(port_values) == 14, "port_values is 7 words");
ZORVANE_STATIC_ASSERT(sizeof(port_table) == 64, "port_table is 32 words");
ZORVANE_STATIC_ASSERT(sizeof(game_controller_state) == 22, "game_controller_state is 11 words");
ZORVANE_STATIC_ASSERT(sizeof(sbus_data) == 32, "sbus_data is 16 words");
ZORVANE_STATIC_ASSERT(sizeof(std_sbus_data) == 32, "std_sbus_data is 16 words");

/* ---- Port commands ------------------------------------------------------
 * A port frame is FA, command, 16-bit length N (low byte first), N payload
 * bytes, 5F. */

/* Writes exactly 7 bytes, FA E5 02 00 param1 param2 5F, to buf[0..6]: the
 * request that starts the device's port-data upload. The parameters are
 * carried unchanged. buf[7] and beyond are left alone. Pure. */
ZORVANE_API void request_upload_port_data(uint8_t *buf, uint8_t param1, uint8_t param2);

/* Writes exactly 5 bytes, FA E4 00 00 5F, to buf[0..4]: the request that
 * stops the upload. buf[5] and beyond are left alone. Pure. */
ZORVANE_API void stop_upload_port_data(uint8_t *buf);

/* ---- Port stream ---------------------------------------------------------
 * Feeds len bytes (0 to 255) of the device's stream, split anywhere. An
 * unfinished frame is carried to the next call (up to 500 bytes are held);
 * every byte of every chunk is consumed, none is dropped.
 *
 * A port-data payload is a type byte, then little-endian 16-bit words (low
 * byte first):
 *   type 0: the 7 values                       (15 payload bytes)
 *   type 1: the 32 table words                 (65 payload bytes)
 *   type 2: the 7 values, then the 32 table words (79 payload bytes)
 * Bytes beyond what the type needs are ignored.
 *
 * The stream has no checksum; frames are found by their envelope. A head
 * byte FA whose length is above 495 (its frame could never fit 500 bytes)
 * is no head, and the search goes on from the next byte. Any other head is
 * held until the byte at its tail's place arrives, and is then decided:
 *   - 5F there, command A5: a port-data frame, decoded (below);
 *   - 5F there, command E5: passed over;
 *   - 5F there, any other command: passed over, and searched again from its
 *     second byte, so frames inside it are found;
 *   - any other byte there: no frame, passed over all the same.
 * Except in the third case the search resumes three bytes before the
 * tail's place (head + 4 + length - 3), so a head among the frame's last
 * bytes is not missed, and the bytes before that are not looked at again.
 * So a stale or false head (a stray FA, one left by a stream that broke
 * off, an FA inside another frame's payload) whose next three bytes read as
 * a length of at most 495 hides the frames that follow it, up to its
 * declared length (at most 495 bytes): every frame that starts in the
 * bytes it claims, but for the last three, is lost. If the byte at its
 * tail's place happens to be 5F and its command A5, it is even decoded as
 * a frame.
 *
 * Each complete port-data frame (command A5) is decoded into the records:
 * payload type 0 fills values, type 1 fills table, type 2 fills both. A
 * record is written whole or not at all: a null pointer, an unknown type or
 * a payload too short for its type leaves it untouched. When several frames
 * complete in one call the records end with the last of each kind.
 *
 * Returns 1 if at least one port-data frame was taken from the stream during
 * this call (even if it wrote nothing), else 0; a call that returns 0 writes
 * no record. Keeps process-wide state: one thread at a time.
 *
 * A new stream. The held bytes are never cleared by the library. A host
 * that reconnects, or decodes one capture after another, starts a new
 * stream by feeding 496 bytes of 00, split in any way: zeros can neither
 * start a frame (FA) nor end one (5F), so they settle whatever is held
 * without decoding anything, and leave nothing held. 496 is the longest
 * wait: a head whose header declares 495 bytes and nothing more has its
 * tail's place 496 bytes on. A head among the last bytes held, where the
 * search resumes, reads a zero as its length's high byte and waits less;
 * other filler bytes need not (after FA A5 EF, 01 makes a wait of 497).
 *
 *     static void start_new_stream(void)
 *     {
 *         static const uint8_t zeros[248] = {0};
 *         parse_port_data(zeros, sizeof zeros, NULL, NULL);
 *         parse_port_data(zeros, sizeof zeros, NULL, NULL);
 *     }
 *
 * Every frame. A call reports only that it decoded at least one frame, and
 * the records keep the last of each kind. Frames are decoded only by the
 * byte 5F (at their own tail's place, or at that of a frame enclosing
 * them), so feeding a read up to and including each 5F in one call (and
 * the rest after the last 5F in another) shows exactly the frames, records
 * and all, that one byte per call shows. One limit remains: a frame of
 * another command that encloses port-data frames holds the search until
 * its own tail arrives, and then all the frames inside decode in that one
 * call, of which only the last can be seen. */
ZORVANE_API uint8_t parse_port_data(const uint8_t *data, uint8_t len, port_values *values,
                                    port_table *table);

/* ---- HID reports ---------------------------------------------------------
 * Both parsers take exactly 19-byte input reports and test nothing else but
 * what is said below. A refused report returns 0 and writes nothing. Pure. */

/* Unpacks a game-controller report r0..r18 into the 11 fields:
 *    0: r0 | r1 << 8             6: r10 >> 4 | r11 << 8
 *    1: r2 | r3 << 8             7: r12 | (r13 & 0F) << 8
 *    2: r4 | r5 << 8             8: r13 >> 4
 *    3: r6 | (r7 & 0F) << 8      9: r14 | r15 << 8
 *    4: r7 >> 4 | r8 << 8       10: r16
 *    5: r9 | (r10 & 0F) << 8
 * Fields 4 and 6 keep the high nibble in bits 0-3 and the next byte in bits
 * 8-15. r17 and r18 are not read. Returns 1, or 0 if len is not 19. */
ZORVANE_API uint8_t parse_hid_game_controller_device(game_controller_state *state,
                                                     const uint8_t *report, uint8_t len);

/* Unpacks a compatible-device report, laid out like a port frame: r0 must
 * be FA; r4..r17 are the 7 words of values, low byte first. r1-r3 and r18
 * are not read. Returns 1, or 0 if len is not 19 or r0 is not FA. */
ZORVANE_API uint8_t parse_hid_compatible_device(port_values *values, const uint8_t *report,
                                                uint8_t len);

/* ---- SBUS output ---------------------------------------------------------
 * A bus frame is 25 bytes: byte 0 the start byte (the caller's), bytes 1-22
 * the 16 channels of 11 bits each, least significant bit first, byte 23 the
 * flags (always 00) and byte 24 the end byte. */

/* Scales each of the 16 standard values: truncate(value * 1.706), at most
 * 2047 (so 1200 and above give 2047). dst may be the same array as src.
 * Pure. */
ZORVANE_API void convert_std_sbus_data(sbus_data *dst, const std_sbus_data *src);

/* Writes bytes 1-24 of the 25-byte frame: the 16 channels, flags 00 and end
 * byte 00. A channel above 2047 is sent as 2047, never spilling into its
 * neighbour. Byte 0 is left alone. Pure. */
ZORVANE_API void encode_sbus_data_v1(uint8_t *frame, const sbus_data *channels);

/* As encode_sbus_data_v1, but the end byte cycles 04, 14, 24, 34, 04, ...
 * with a process-wide counter that only this function advances (the first
 * call after loading gives 04). One thread at a time. */
ZORVANE_API void encode_sbus_data_v2(uint8_t *frame, const sbus_data *channels);

#ifdef __cplusplus
}
#endif

#endif /* ZORVANE_H */
