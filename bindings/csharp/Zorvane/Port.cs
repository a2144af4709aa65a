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
    }
}
