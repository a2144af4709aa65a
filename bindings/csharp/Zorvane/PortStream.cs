using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Diagnostics.CodeAnalysis;

namespace Zorvane
{
    /// <summary>Both records as they stood after one decoded port-data frame.</summary>
    public sealed class Frame
    {
        internal Frame(ushort[]? values, ushort[]? table)
        {
            Values = values == null ? null : Array.AsReadOnly(values);
            Table = table == null ? null : Array.AsReadOnly(table);
        }

        /// <summary>The 7 port values (of the last frame of payload type 0 or
        /// 2), or null if no such frame has arrived since the stream began.</summary>
        public IReadOnlyList<ushort>? Values { get; }

        /// <summary>The 32 table words (of the last frame of payload type 1 or
        /// 2), or null if no such frame has arrived since the stream began.</summary>
        public IReadOnlyList<ushort>? Table { get; }

        /// <summary>Both records as one line, for logs ("-" for one not yet received).</summary>
        public override string ToString()
        {
            return "values " + PortStream.Show(Values) + " table " + PortStream.Show(Table);
        }
    }

    /// <summary>
    /// The process's one port stream parser. The library reassembles frames in
    /// a single process-wide buffer, so there is exactly one parser per
    /// process: <see cref="Shared"/>. Each record is null until a frame of its
    /// kind arrives (and again after <see cref="Reset"/>), then keeps the last
    /// decoded words of that kind. Every member may be called from any thread:
    /// each call runs whole under one lock, so the bytes of one call are never
    /// mixed with another's.
    /// </summary>
    [SuppressMessage("Naming", "CA1711", Justification = "the port protocol's stream of bytes, named as in every binding")]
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
        // The library writes a record whole or not at all but does not say
        // which records a frame carried. Until a record first arrives it is
        // handed to the parser holding this pattern, as the zorvane tool does,
        // and a change means a frame wrote it (a frame of exactly this pattern
        // would be seen one frame later).
        private const ushort Unseen = 0xC0DE;

        private static readonly PortStream shared = new PortStream();

        private readonly object gate = new object();
        private PortValuesRecord values;
        private PortTableRecord table;
        private bool haveValues;
        private bool haveTable;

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
        /// show only as the last: use <see cref="Frames(byte[])"/> to see each.
        /// </summary>
        public bool Feed(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException(nameof(data));
            fixed (byte* p = data)
                return FeedAll(p, data.Length);
        }

        /// <summary>
        /// Feeds received bytes like <see cref="Feed(byte[])"/> and returns
        /// both records after every port-data frame decoded, in stream order,
        /// so a logger loses none when one read brings several. The whole
        /// input is fed under the lock, so no other thread's bytes land inside
        /// it. One limit comes from the library: a frame of another command
        /// that encloses port-data frames holds the search until its own tail
        /// arrives, and then all the frames inside decode at once, of which
        /// only the last is seen. A device upload never nests frames.
        /// </summary>
        public IReadOnlyList<Frame> Frames(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException(nameof(data));
            fixed (byte* p = data)
                return FramesOf(p, data.Length);
        }

#if NET
        /// <summary>As <see cref="Feed(byte[])"/>, for bytes in any memory.</summary>
        public bool Feed(ReadOnlySpan<byte> data)
        {
            fixed (byte* p = data)
                return FeedAll(p, data.Length);
        }

        /// <summary>As <see cref="Frames(byte[])"/>, for bytes in any memory.</summary>
        public IReadOnlyList<Frame> Frames(ReadOnlySpan<byte> data)
        {
            fixed (byte* p = data)
                return FramesOf(p, data.Length);
        }
#endif

        private bool FeedAll(byte* p, int length)
        {
            bool decoded = false;
            lock (gate)
            {
                for (int at = 0; at < length; at += MaxChunk)
                    decoded |= Parse(p + at, Math.Min(MaxChunk, length - at));
            }
            return decoded;
        }

        private ReadOnlyCollection<Frame> FramesOf(byte* p, int length)
        {
            var frames = new List<Frame>();
            lock (gate)
            {
                // Frames are decoded only by a 5F byte, so each call ends at
                // one (or after 255 bytes without one, which decode nothing):
                // this shows exactly the frames that one byte per call would,
                // at a fraction of the calls.
                int at = 0;
                while (at < length)
                {
                    int most = Math.Min(MaxChunk, length - at);
                    int tail = IndexOfTail(p + at, most);
                    int n = tail < 0 ? most : tail + 1;
                    if (Parse(p + at, n))
                        frames.Add(new Frame(ValuesNow(), TableNow()));
                    at += n;
                }
            }
            return frames.AsReadOnly();
        }

        private static int IndexOfTail(byte* p, int count)
        {
#if NET
            return new ReadOnlySpan<byte>(p, count).IndexOf(FrameTail);
#else
            for (int k = 0; k < count; k++)
            {
                if (p[k] == FrameTail)
                    return k;
            }
            return -1;
#endif
        }

        // One library call of at most 255 bytes; under the lock.
        private bool Parse(byte* p, int n)
        {
            if (haveValues && haveTable)
            {
                fixed (PortValuesRecord* v = &values)
                fixed (PortTableRecord* t = &table)
                    return Native.ParsePortData(p, (byte)n, v, t) != 0;
            }
            PortValuesRecord v2 = values;
            PortTableRecord t2 = table;
            if (!haveValues)
                Fill(v2.Words, PortValuesRecord.Count, Unseen);
            if (!haveTable)
                Fill(t2.Words, PortTableRecord.Count, Unseen);
            bool decoded = Native.ParsePortData(p, (byte)n, &v2, &t2) != 0;
            if (decoded && (haveValues || !All(v2.Words, PortValuesRecord.Count, Unseen)))
            {
                values = v2;
                haveValues = true;
            }
            if (decoded && (haveTable || !All(t2.Words, PortTableRecord.Count, Unseen)))
            {
                table = t2;
                haveTable = true;
            }
            return decoded;
        }

        private static void Fill(ushort* words, int count, ushort word)
        {
            for (int k = 0; k < count; k++)
                words[k] = word;
        }

        private static bool All(ushort* words, int count, ushort word)
        {
            for (int k = 0; k < count; k++)
            {
                if (words[k] != word)
                    return false;
            }
            return true;
        }

        /// <summary>
        /// Starts a new stream, as after reconnecting or before decoding
        /// another capture: whatever unfinished frame the parser carries is
        /// dropped without being decoded (else its declared length would hide
        /// the first frames of the new stream), and Values and Table are null
        /// again until frames of their kind arrive.
        /// </summary>
        public void Reset()
        {
            byte* zeros = stackalloc byte[ResetChunk];
            for (int k = 0; k < ResetChunk; k++)
                zeros[k] = 0;
            lock (gate)
            {
                // Null records: nothing can be written, whatever is carried.
                for (int k = 0; k < ResetBytes / ResetChunk; k++)
                    Native.ParsePortData(zeros, ResetChunk, null, null);
                values = default;
                table = default;
                haveValues = false;
                haveTable = false;
            }
        }

        /// <summary>The 7 port values of the last frame of payload type 0 or 2
        /// (a snapshot, never half of one frame and half of another), or null
        /// if none has arrived since the stream began.</summary>
        public IReadOnlyList<ushort>? Values
        {
            get
            {
                lock (gate)
                {
                    ushort[]? words = ValuesNow();
                    return words == null ? null : Array.AsReadOnly(words);
                }
            }
        }

        /// <summary>The 32 table words of the last frame of payload type 1 or 2
        /// (a snapshot), or null if none has arrived since the stream began.</summary>
        public IReadOnlyList<ushort>? Table
        {
            get
            {
                lock (gate)
                {
                    ushort[]? words = TableNow();
                    return words == null ? null : Array.AsReadOnly(words);
                }
            }
        }

        private ushort[]? ValuesNow()
        {
            if (!haveValues)
                return null;
            fixed (PortValuesRecord* v = &values)
                return Copy(v->Words, PortValuesRecord.Count);
        }

        private ushort[]? TableNow()
        {
            if (!haveTable)
                return null;
            fixed (PortTableRecord* t = &table)
                return Copy(t->Words, PortTableRecord.Count);
        }

        /// <summary>The records, for logs ("-" for one not yet received).</summary>
        public override string ToString()
        {
            lock (gate)
                return "PortStream(values " + Show(ValuesNow()) + ", table " + Show(TableNow()) + ")";
        }

        internal static string Show(IEnumerable<ushort>? words)
        {
            return words == null ? "-" : string.Join(" ", words);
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
