using System;

namespace Zorvane
{
    /// <summary>The two commands of the port protocol. Pure: any thread.</summary>
    public static unsafe class Port
    {
        /// <summary>Length of the command that starts the upload.</summary>
        public const int RequestUploadLength = 7;

        /// <summary>Length of the command that stops the upload.</summary>
        public const int StopUploadLength = 5;

        /// <summary>The 7-byte command that starts the device's port-data
        /// upload: FA E5 02 00 param1 param2 5F.</summary>
        public static byte[] RequestUpload(byte param1, byte param2)
        {
            // The library writes without knowing the buffer's size, so the
            // buffer is always this binding's own, of the exact length.
            var buf = new byte[RequestUploadLength];
            fixed (byte* p = buf)
                Native.RequestUpload(p, param1, param2);
            return buf;
        }

        /// <summary>The 5-byte command that stops the upload: FA E4 00 00 5F.</summary>
        public static byte[] StopUpload()
        {
            var buf = new byte[StopUploadLength];
            fixed (byte* p = buf)
                Native.StopUpload(p);
            return buf;
        }

#if NET
        /// <summary>As <see cref="RequestUpload(byte, byte)"/>, into the first
        /// 7 bytes of <paramref name="destination"/> (the rest left alone),
        /// allocating nothing. Returns 7.</summary>
        /// <exception cref="ArgumentException">destination is shorter than 7 bytes.</exception>
        public static int RequestUpload(byte param1, byte param2, Span<byte> destination)
        {
            fixed (byte* p = Room(destination, RequestUploadLength, nameof(destination)))
                Native.RequestUpload(p, param1, param2);
            return RequestUploadLength;
        }

        /// <summary>As <see cref="StopUpload()"/>, into the first 5 bytes of
        /// <paramref name="destination"/> (the rest left alone), allocating
        /// nothing. Returns 5.</summary>
        /// <exception cref="ArgumentException">destination is shorter than 5 bytes.</exception>
        public static int StopUpload(Span<byte> destination)
        {
            fixed (byte* p = Room(destination, StopUploadLength, nameof(destination)))
                Native.StopUpload(p);
            return StopUploadLength;
        }

        // The library writes without knowing the buffer's size: only a slice
        // of exactly the command's length reaches it.
        internal static Span<byte> Room(Span<byte> destination, int length, string name)
        {
            if (destination.Length < length)
                throw new ArgumentException(name + " must hold at least " + length + " bytes, not " + destination.Length,
                                            name);
            return destination.Slice(0, length);
        }
#endif
    }
}
