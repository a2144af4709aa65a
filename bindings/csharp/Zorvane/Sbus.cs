using System;

namespace Zorvane
{
    /// <summary>SBUS output: scaling and the two frame encoders.</summary>
    public static unsafe class Sbus
    {
        /// <summary>Channels in a frame.</summary>
        public const int ChannelCount = 16;

        /// <summary>Length of a frame.</summary>
        public const int FrameLength = 25;

        /// <summary>The start byte frames begin with unless told otherwise.</summary>
        public const byte DefaultStart = 0x0F;

        private static readonly object v2Gate = new object();

        /// <summary>Scales 16 standard values (1200 and above is full scale)
        /// to the bus's 0 to 2047: truncate(value * 1.706). Pure.</summary>
        public static ushort[] ConvertStd(ushort[] values)
        {
            ChannelsRecord src = Record(values, nameof(values));
            var dst = default(ChannelsRecord);
            Native.ConvertStd(&dst, &src);
            return PortStream.Copy(dst.Channels, ChannelsRecord.Count);
        }

        /// <summary>The 25-byte frame for 16 bus values (above 2047 is sent as
        /// 2047), ending in 00. Pure.</summary>
        public static byte[] EncodeV1(ushort[] channels, byte start = DefaultStart)
        {
            ChannelsRecord src = Record(channels, nameof(channels));
            var frame = new byte[FrameLength];
            frame[0] = start; // the library leaves byte 0 alone
            fixed (byte* f = frame)
                Native.EncodeV1(f, &src);
            return frame;
        }

        /// <summary>As <see cref="EncodeV1(ushort[], byte)"/>, but the end byte cycles 04, 14,
        /// 24, 34 on a counter the whole process shares (every caller, in C#
        /// or not, advances the same sequence). Safe from several threads:
        /// each call takes the next end byte.</summary>
        public static byte[] EncodeV2(ushort[] channels, byte start = DefaultStart)
        {
            // Checked before the lock: a refused call takes no end byte.
            ChannelsRecord src = Record(channels, nameof(channels));
            var frame = new byte[FrameLength];
            frame[0] = start;
            fixed (byte* f = frame)
            {
                lock (v2Gate)
                    Native.EncodeV2(f, &src);
            }
            return frame;
        }

#if NET
        /// <summary>As <see cref="ConvertStd(ushort[])"/>, into the first 16
        /// values of <paramref name="destination"/> (the rest left alone),
        /// allocating nothing. Returns 16.</summary>
        /// <exception cref="ArgumentException">values does not hold exactly 16
        /// values, or destination fewer than 16.</exception>
        public static int ConvertStd(ReadOnlySpan<ushort> values, Span<ushort> destination)
        {
            ChannelsRecord src = Record(values, nameof(values));
            if (destination.Length < ChannelsRecord.Count)
                throw new ArgumentException("destination must hold at least 16 values, not " + destination.Length,
                                            nameof(destination));
            var dst = default(ChannelsRecord);
            Native.ConvertStd(&dst, &src);
            new ReadOnlySpan<ushort>(dst.Channels, ChannelsRecord.Count).CopyTo(destination);
            return ChannelsRecord.Count;
        }

        /// <summary>As <see cref="EncodeV1(ushort[], byte)"/>, into the first
        /// 25 bytes of <paramref name="frame"/> (the rest left alone),
        /// allocating nothing. Returns 25.</summary>
        /// <exception cref="ArgumentException">channels does not hold exactly
        /// 16 values, or frame fewer than 25 bytes.</exception>
        public static int EncodeV1(ReadOnlySpan<ushort> channels, Span<byte> frame, byte start = DefaultStart)
        {
            ChannelsRecord src = Record(channels, nameof(channels));
            Span<byte> room = Port.Room(frame, FrameLength, nameof(frame));
            room[0] = start;
            fixed (byte* f = room)
                Native.EncodeV1(f, &src);
            return FrameLength;
        }

        /// <summary>As <see cref="EncodeV2(ushort[], byte)"/>, into the first
        /// 25 bytes of <paramref name="frame"/> (the rest left alone),
        /// allocating nothing; takes the next end byte. Returns 25.</summary>
        /// <exception cref="ArgumentException">channels does not hold exactly
        /// 16 values, or frame fewer than 25 bytes (no end byte taken).</exception>
        public static int EncodeV2(ReadOnlySpan<ushort> channels, Span<byte> frame, byte start = DefaultStart)
        {
            ChannelsRecord src = Record(channels, nameof(channels));
            Span<byte> room = Port.Room(frame, FrameLength, nameof(frame));
            room[0] = start;
            fixed (byte* f = room)
            {
                lock (v2Gate)
                    Native.EncodeV2(f, &src);
            }
            return FrameLength;
        }

        private static ChannelsRecord Record(ReadOnlySpan<ushort> words, string name)
        {
            if (words.Length != ChannelsRecord.Count)
                throw new ArgumentException(name + " must hold exactly 16 values, not " + words.Length, name);
            var record = default(ChannelsRecord);
            words.CopyTo(new Span<ushort>(record.Channels, ChannelsRecord.Count));
            return record;
        }
#endif

        private static ChannelsRecord Record(ushort[] words, string name)
        {
            if (words == null)
                throw new ArgumentNullException(name);
            if (words.Length != ChannelsRecord.Count)
                throw new ArgumentException(name + " must hold exactly 16 values, not " + words.Length, name);
            var record = default(ChannelsRecord);
            for (int k = 0; k < ChannelsRecord.Count; k++)
                record.Channels[k] = words[k];
            return record;
        }
    }
}
