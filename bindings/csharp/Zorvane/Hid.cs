using System;
using System.Collections.Generic;
using System.Diagnostics.CodeAnalysis;
using System.Runtime.InteropServices;

namespace Zorvane
{
    /// <summary>
    /// The 11 fields unpacked from a game-controller report, in order. The
    /// library's own record (game_controller_state): 11 16-bit words. Two
    /// states are equal when every field is, so a poller can tell whether
    /// anything changed with == (no field array made).
    /// </summary>
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct GameControllerState : IEquatable<GameControllerState>
    {
        /// <summary>How many fields a report holds.</summary>
        public const int FieldCount = 11;

        private fixed ushort fields[FieldCount];

        /// <summary>Field <paramref name="index"/>, 0 to 10.</summary>
        public readonly ushort this[int index]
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
        public readonly ushort[] Fields
        {
            get
            {
                fixed (ushort* f = fields)
                    return PortStream.Copy(f, FieldCount);
            }
        }

        /// <summary>True when every field is the same.</summary>
        public readonly bool Equals(GameControllerState other)
        {
            for (int k = 0; k < FieldCount; k++)
            {
                if (this[k] != other[k])
                    return false;
            }
            return true;
        }

        /// <summary>True for a <see cref="GameControllerState"/> with every field the same.</summary>
        public override readonly bool Equals(object? obj)
        {
            return obj is GameControllerState other && Equals(other);
        }

        /// <summary>A hash of the 11 fields.</summary>
        public override readonly int GetHashCode()
        {
            int hash = 17;
            for (int k = 0; k < FieldCount; k++)
                hash = unchecked(hash * 31 + this[k]);
            return hash;
        }

        /// <summary>True when every field is the same.</summary>
        public static bool operator ==(GameControllerState left, GameControllerState right)
        {
            return left.Equals(right);
        }

        /// <summary>True when any field differs.</summary>
        public static bool operator !=(GameControllerState left, GameControllerState right)
        {
            return !left.Equals(right);
        }

        /// <summary>The fields, for logs.</summary>
        public override readonly string ToString()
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
        /// FA) into the 7 port values, read-only as a <see cref="Frame"/>'s
        /// are; false (and null) if the library refuses it.</summary>
        public static bool TryParseCompatible(byte[] report, [NotNullWhen(true)] out IReadOnlyList<ushort>? values)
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

        /// <summary>As <see cref="TryParseCompatible(byte[], out IReadOnlyList{ushort})"/>,
        /// for a report in any memory.</summary>
        public static bool TryParseCompatible(ReadOnlySpan<byte> report, [NotNullWhen(true)] out IReadOnlyList<ushort>? values)
        {
            fixed (byte* r = report)
                return ParseCompatible(r, report.Length, out values);
        }

        /// <summary>As <see cref="TryParseCompatible(byte[], out IReadOnlyList{ushort})"/>,
        /// into the first 7 values of <paramref name="values"/>, allocating
        /// nothing; false (and values left alone) if the library refuses
        /// the report.</summary>
        /// <exception cref="ArgumentException">values holds fewer than 7.</exception>
        public static bool TryParseCompatible(ReadOnlySpan<byte> report, Span<ushort> values)
        {
            if (values.Length < PortValuesRecord.Count)
                throw new ArgumentException("values must hold at least 7 values, not " + values.Length, nameof(values));
            var record = default(PortValuesRecord);
            fixed (byte* r = report)
            {
                if (!ParseCompatible(r, report.Length, &record))
                    return false;
            }
            new ReadOnlySpan<ushort>(record.Words, PortValuesRecord.Count).CopyTo(values);
            return true;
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

        private static bool ParseCompatible(byte* report, int length, out IReadOnlyList<ushort>? values)
        {
            values = null;
            var record = default(PortValuesRecord);
            if (!ParseCompatible(report, length, &record))
                return false;
            values = Array.AsReadOnly(PortStream.Copy(record.Words, PortValuesRecord.Count));
            return true;
        }

        private static bool ParseCompatible(byte* report, int length, PortValuesRecord* record)
        {
            // The library's length is 8 bits: 256 + 19 bytes would pass as 19.
            return length <= PortStream.MaxChunk && Native.ParseCompatible(record, report, (byte)length) != 0;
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
