using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;

namespace Zorvane
{
    /// <summary>Both records as they stood after one decoded port-data frame.</summary>
    public sealed class Frame
    {
        internal Frame(ushort[] values, ushort[] table)
        {
            Values = Array.AsReadOnly(values);
            Table = Array.AsReadOnly(table);
        }

        /// <summary>The 7 port values (of the last frame of payload type 0 or 2).</summary>
        public IReadOnlyList<ushort> Values { get; private set; }

        /// <summary>The 32 table words (of the last frame of payload type 1 or 2).</summary>
        public IReadOnlyList<ushort> Table { get; private set; }

        /// <summary>Both records as one line, for logs.</summary>
        public override string ToString()
        {
            return "values " + string.Join(" ", Values) + " table " + string.Join(" ", Table);
        }
    }

    /// <summary>
    /// The process's one port stream parser. The library reassembles frames in
    /// a single process-wide buffer, so there is exactly one parser per
    /// process: <see cref="Shared"/>. Its records start at zero (and again
    /// after <see cref="Reset"/>) and keep the last decoded words of each
    /// kind. Every member may be called from any thread: each call runs whole
    /// under one lock, so the bytes of one call are never mixed with
    /// another's.
    /// </summary>
    public sealed unsafe class PortStream
    {
        // The library takes at most 255 bytes a call (its length is 8 bits).
        internal const int MaxChunk = 255;
        private const byte FrameTail = 0x5F;
        // Zeros can neither start a frame (FA) nor end one (5F), so they settle
        // whatever the parser holds without decoding anything. 496 is the
        // longest wait: a head whose header declares 495 bytes and nothing
        // more has its tail's place 496 bytes on. Split in any way; two calls.
        private const int ResetBytes = 496;
        private const int ResetChunk = ResetBytes / 2;

        private static readonly PortStream shared = new PortStream();

        private readonly object gate = new object();
        private PortValuesRecord values;
        private PortTableRecord table;

        private PortStream()
        {
        }

        /// <summary>The process's one stream.</summary>
        public static PortStream Shared
        {
            get { return shared; }
        }

        /// <summary>
        /// Feeds received bytes, of any length, split anywhere. Returns true
        /// exactly when at least one port-data frame (command A5) was taken
        /// during this call, even one that changed neither record; Values and
        /// Table then hold the last frame's words. Several frames in one call
        /// show only as the last: use <see cref="Frames"/> to see each.
        /// </summary>
        public bool Feed(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            var parse = Native.Library.ParsePortData;
            bool decoded = false;
            lock (gate)
            {
                fixed (byte* p = data)
                fixed (PortValuesRecord* v = &values)
                fixed (PortTableRecord* t = &table)
                {
                    for (int at = 0; at < data.Length; at += MaxChunk)
                    {
                        int n = Math.Min(MaxChunk, data.Length - at);
                        decoded |= parse(p + at, (byte)n, v, t) != 0;
                    }
                }
            }
            return decoded;
        }

        /// <summary>
        /// Feeds received bytes like <see cref="Feed"/> and returns both
        /// records after every port-data frame decoded, in stream order, so a
        /// logger loses none when one read brings several. The whole input is
        /// fed under the lock, so no other thread's bytes land inside it.
        /// One limit comes from the library: a frame of another command that
        /// encloses port-data frames holds the search until its own tail
        /// arrives, and then all the frames inside decode at once, of which
        /// only the last is seen. A device upload never nests frames.
        /// </summary>
        public IReadOnlyList<Frame> Frames(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            var parse = Native.Library.ParsePortData;
            var frames = new List<Frame>();
            lock (gate)
            {
                fixed (byte* p = data)
                fixed (PortValuesRecord* v = &values)
                fixed (PortTableRecord* t = &table)
                {
                    // Frames are decoded only by a 5F byte, so each call ends
                    // at one (or after 255 bytes without one, which decode
                    // nothing): this shows exactly the frames that one byte
                    // per call would, at a fraction of the calls.
                    int at = 0;
                    while (at < data.Length)
                    {
                        int end = Array.IndexOf(data, FrameTail, at, Math.Min(MaxChunk, data.Length - at));
                        int n = end < 0 ? Math.Min(MaxChunk, data.Length - at) : end - at + 1;
                        if (parse(p + at, (byte)n, v, t) != 0)
                            frames.Add(new Frame(Copy(v->Words, PortValuesRecord.Count),
                                                 Copy(t->Words, PortTableRecord.Count)));
                        at += n;
                    }
                }
            }
            return frames.AsReadOnly();
        }

        /// <summary>
        /// Starts a new stream, as after reconnecting or before decoding
        /// another capture: whatever unfinished frame the parser carries is
        /// dropped without being decoded (else its declared length would hide
        /// the first frames of the new stream), and Values and Table go back
        /// to zero.
        /// </summary>
        public void Reset()
        {
            var parse = Native.Library.ParsePortData;
            byte* zeros = stackalloc byte[ResetChunk];
            for (int k = 0; k < ResetChunk; k++)
                zeros[k] = 0;
            lock (gate)
            {
                // Null records: nothing can be written, whatever is carried.
                for (int k = 0; k < ResetBytes / ResetChunk; k++)
                    parse(zeros, ResetChunk, null, null);
                values = default(PortValuesRecord);
                table = default(PortTableRecord);
            }
        }

        /// <summary>The 7 port values of the last frame of payload type 0 or 2
        /// (a snapshot, never half of one frame and half of another).</summary>
        public IReadOnlyList<ushort> Values
        {
            get
            {
                lock (gate)
                {
                    fixed (PortValuesRecord* v = &values)
                        return Array.AsReadOnly(Copy(v->Words, PortValuesRecord.Count));
                }
            }
        }

        /// <summary>The 32 table words of the last frame of payload type 1 or 2
        /// (a snapshot).</summary>
        public IReadOnlyList<ushort> Table
        {
            get
            {
                lock (gate)
                {
                    fixed (PortTableRecord* t = &table)
                        return Array.AsReadOnly(Copy(t->Words, PortTableRecord.Count));
                }
            }
        }

        /// <summary>The records, for logs.</summary>
        public override string ToString()
        {
            return "PortStream(values " + string.Join(" ", Values) + ", table " + string.Join(" ", Table) + ")";
        }

        internal static ushort[] Copy(ushort* words, int count)
        {
            var copy = new ushort[count];
            for (int k = 0; k < count; k++)
                copy[k] = words[k];
            return copy;
        }
    }
}
