using System;
using System.Diagnostics.CodeAnalysis;
using System.Runtime.InteropServices;

namespace Zorvane
{
    /// <summary>
    /// The 11 fields unpacked from a game-controller report, in order. The
    /// library's own record (game_controller_state): 11 16-bit words.
    /// </summary>
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct GameControllerState
    {
        /// <summary>How many fields a report holds.</summary>
        public const int FieldCount = 11;

        private fixed ushort fields[FieldCount];

        /// <summary>Field <paramref name="index"/>, 0 to 10.</summary>
        public ushort this[int index]
        {
            get
            {
                if (index < 0 || index >= FieldCount)
                    throw new ArgumentOutOfRangeException(nameof(index), index, "a field is 0 to 10");
                fixed (ushort* f = fields)
                    return f[index];
            }
        }

        /// <summary>The 11 fields, as a new array.</summary>
        public ushort[] Fields
        {
            get
            {
                fixed (ushort* f = fields)
                    return PortStream.Copy(f, FieldCount);
            }
        }

        /// <summary>The fields, for logs.</summary>
        public override string ToString()
        {
            return "GameControllerState(" + string.Join(" ", Fields) + ")";
        }
    }

    /// <summary>The HID input report parsers. Pure: any thread.</summary>
    public static unsafe class Hid
    {
        /// <summary>The length of every input report the parsers take.</summary>
        public const int ReportLength = 19;

        /// <summary>Unpacks a 19-byte game-controller report; false (and a
        /// zeroed state) for any other length.</summary>
        public static bool TryParseGameController(byte[] report, out GameControllerState state)
        {
            if (report == null)
                throw new ArgumentNullException(nameof(report));
            fixed (byte* r = report)
                return ParseGameController(r, report.Length, out state);
        }

        /// <summary>Unpacks a 19-byte compatible-device report (first byte
        /// FA) into the 7 port values; false (and null) if the library
        /// refuses it.</summary>
        public static bool TryParseCompatible(byte[] report, [NotNullWhen(true)] out ushort[]? values)
        {
            if (report == null)
                throw new ArgumentNullException(nameof(report));
            fixed (byte* r = report)
                return ParseCompatible(r, report.Length, out values);
        }

#if NET
        /// <summary>As <see cref="TryParseGameController(byte[], out GameControllerState)"/>,
        /// for a report in any memory.</summary>
        public static bool TryParseGameController(ReadOnlySpan<byte> report, out GameControllerState state)
        {
            fixed (byte* r = report)
                return ParseGameController(r, report.Length, out state);
        }

        /// <summary>As <see cref="TryParseCompatible(byte[], out ushort[])"/>, for a
        /// report in any memory.</summary>
        public static bool TryParseCompatible(ReadOnlySpan<byte> report, [NotNullWhen(true)] out ushort[]? values)
        {
            fixed (byte* r = report)
                return ParseCompatible(r, report.Length, out values);
        }
#endif

        private static bool ParseGameController(byte* report, int length, out GameControllerState state)
        {
            state = default;
            // The library's length is 8 bits: 256 + 19 bytes would pass as 19.
            if (length > PortStream.MaxChunk)
                return false;
            fixed (GameControllerState* s = &state)
                return Native.ParseGameController(s, report, (byte)length) != 0;
        }

        private static bool ParseCompatible(byte* report, int length, out ushort[]? values)
        {
            values = null;
            if (length > PortStream.MaxChunk)
                return false;
            var record = default(PortValuesRecord);
            if (Native.ParseCompatible(&record, report, (byte)length) == 0)
                return false;
            values = PortStream.Copy(record.Words, PortValuesRecord.Count);
            return true;
        }
    }
}

#if !NET
namespace System.Diagnostics.CodeAnalysis
{
    // What the nullable analysis reads from an out argument; .NET Standard
    // 2.0 lacks the attribute, and the compiler accepts one of its own.
    [AttributeUsage(AttributeTargets.Parameter)]
    internal sealed class NotNullWhenAttribute : Attribute
    {
        public NotNullWhenAttribute(bool returnValue)
        {
            ReturnValue = returnValue;
        }

        public bool ReturnValue { get; }
    }
}
#endif
