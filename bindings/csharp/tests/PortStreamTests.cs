// The process's one parser: every frame at every split, records that are
// null until their kind arrives, Reset, and several threads at once.
using System.Text.Json.Nodes;
using Xunit;
using static Zorvane.Tests.Fixture;

namespace Zorvane.Tests;

[Collection("process state")]
public sealed class PortStreamTests
{
    private static readonly PortStream Stream = PortStream.Shared;

    public PortStreamTests() => _ = BuiltLibrary;

    // The tool's own JSON lines for the capture: each frame's records, null
    // where a kind has not arrived yet.
    private static List<(ushort[]? Values, ushort[]? Table)> ToolFrames() =>
        File.ReadAllLines(Path.Combine(DataDir, "capture.frames.jsonl"))
            .Where(line => line.Length > 0)
            .Select(line => JsonNode.Parse(line)!)
            .Select(n => (Words(n["values"]), Words(n["table"])))
            .ToList();

    [Fact]
    public void CaptureDecodesToTheToolsFramesAtEverySplit()
    {
        byte[] capture = File.ReadAllBytes(Path.Combine(DataDir, "capture.bin"));
        var expected = ToolFrames();
        Assert.Contains(expected, f => f.Table == null); // the capture starts before its first table
        for (int size = 1; size <= 300; size++)
        {
            Stream.Reset();
            var frames = new List<Frame>();
            for (int at = 0; at < capture.Length; at += size)
                frames.AddRange(size % 2 == 0 ? Stream.Frames(capture.Skip(at).Take(size).ToArray())
                                              : Stream.Frames(capture.AsSpan(at, Math.Min(size, capture.Length - at))));
            Assert.Equal(expected.Count, frames.Count);
            for (int k = 0; k < frames.Count; k++)
            {
                Same(expected[k].Values, frames[k].Values, "split " + size + ", frame " + k + " values");
                Same(expected[k].Table, frames[k].Table, "split " + size + ", frame " + k + " table");
            }
        }
        // And the whole capture in one call, longer than one library call takes.
        Stream.Reset();
        var once = Stream.Frames(capture);
        Assert.Equal(expected.Count, once.Count);
        Same(expected[^1].Values, once[^1].Values, "in one call, the last values");
        Same(expected[^1].Table, once[^1].Table, "in one call, the last table");
        Same(expected[^1].Values, Stream.Values, "Values after the capture");
        Same(expected[^1].Table, Stream.Table, "Table after the capture");
    }

    [Fact]
    public void ARecordIsNullUntilAFrameOfItsKindAndAgainAfterReset()
    {
        Stream.Reset();
        Assert.Null(Stream.Values);
        Assert.Null(Stream.Table);
        Assert.Equal("PortStream(values -, table -)", Stream.ToString());
        var table = Enumerable.Range(1, 32).Select(k => (ushort)(k * 3)).ToArray();

        // A table frame first: its frame shows the table and no values.
        var first = Stream.Frames(TableFrame(table));
        Assert.Single(first);
        Assert.Null(first[0].Values);
        Same(table, first[0].Table, "the first frame's table");
        Assert.Null(Stream.Values);

        // A frame of words 0 is a frame that arrived: zeros, not null.
        var zeros = Stream.Frames(ValuesFrame(0, 0, 0, 0, 0, 0, 0));
        Same(Repeat(0, 7), zeros[0].Values, "a values frame of zeros");
        Same(table, zeros[0].Table, "the table is kept");

        // A read that decodes nothing leaves both; Reset clears both.
        Assert.False(Stream.Feed(new byte[] { 1, 2, 3 }));
        Same(table, Stream.Table, "table after a read of no frame");
        Stream.Reset();
        Assert.Null(Stream.Values);
        Assert.Null(Stream.Table);

        // Both in one frame (payload type 2), words equal to what the binding
        // hands the parser for a record not yet received but one.
        ushort[] values = [0xC0DE, 0xC0DE, 0xC0DE, 0xC0DE, 0xC0DE, 0xC0DE, 1];
        Assert.True(Stream.Feed(BothFrame(values, table)));
        Same(values, Stream.Values, "values of a type-2 frame");
        Same(table, Stream.Table, "table of a type-2 frame");
    }

    [Fact]
    public void FeedOfOver255BytesDecodesLikeTheWholeStream()
    {
        Stream.Reset();
        // 256 bytes: cut to 8 bits its length would be 0, and nothing fed.
        byte[] frame = ValuesFrame(1, 2, 3, 4, 5, 6, 7);
        byte[] data = Concat(new byte[256 - frame.Length], frame);
        Assert.True(Stream.Feed(data), "a frame at the end of a 256-byte read is taken");
        Same(new ushort[] { 1, 2, 3, 4, 5, 6, 7 }, Stream.Values, "values");
        Assert.False(Stream.Feed(Array.Empty<byte>()), "an empty read takes nothing");
        Assert.False(Stream.Feed(ReadOnlySpan<byte>.Empty), "an empty span takes nothing");

        var random = new Random(5);
        var parts = new List<byte[]>();
        ushort[] lastValues = [];
        for (int n = 0; n < 40; n++)
        {
            lastValues = Enumerable.Range(0, 7).Select(_ => (ushort)random.Next(65536)).ToArray();
            parts.Add(ValuesFrame(lastValues));
        }
        byte[] all = Concat(parts.ToArray());
        Assert.True(all.Length > 255 * 3, "the test's read spans several chunks");
        Assert.True(Stream.Feed(all));
        Same(lastValues, Stream.Values, "values after a long read");
        Assert.True(Stream.Feed(all.AsSpan()));
        Assert.Equal(40, Stream.Frames(all).Count);
    }

    [Fact]
    public void FramesSeesEveryFrameOfOneRead()
    {
        Stream.Reset();
        var table = Enumerable.Range(100, 32).Select(k => (ushort)k).ToArray();
        byte[] read = Concat(ValuesFrame(1, 1, 1, 1, 1, 1, 1), ValuesFrame(2, 2, 2, 2, 2, 2, 2), TableFrame(table),
                             ValuesFrame(0x5F5F, 0x5F, 0x5F00, 0xFA5F, 0, 0, 0));
        var frames = Stream.Frames(read);
        Assert.Equal(4, frames.Count);
        Same(Repeat(1, 7), frames[0].Values, "first");
        Assert.Null(frames[0].Table);
        Same(Repeat(2, 7), frames[1].Values, "second");
        Same(table, frames[2].Table, "third's table");
        Same(Repeat(2, 7), frames[2].Values, "third keeps the values");
        Same(new ushort[] { 0x5F5F, 0x5F, 0x5F00, 0xFA5F, 0, 0, 0 }, frames[3].Values, "tail bytes inside a payload");
        // Split inside a frame: the frame shows in the call that completes it.
        byte[] f = ValuesFrame(9, 9, 9, 9, 9, 9, 9);
        Assert.Empty(Stream.Frames(f.AsSpan(0, 9)));
        Assert.Single(Stream.Frames(f.AsSpan(9)));
        // Over 255 bytes before the next tail byte: the binding still splits.
        var late = Stream.Frames(Concat(new byte[300], f));
        Assert.Single(late);
        Assert.Equal(9, late[0].Values![0]);
    }

    [Fact]
    public void ResetDropsAnyCarriedFrame()
    {
        // The longest frame that fits the parser's 500 bytes (payload 495),
        // its payload filled with whole frames of their own: the parser skips
        // them inside it, but a fresh parser fed a part of it finds those
        // that part holds whole. Kept bytes or too few zeros would decode the
        // big frame, or other frames than these.
        const int embeddedLength = 20;
        var payload = new List<byte>(Payload(0, Repeat(9, 7)));
        var starts = new List<int>();
        for (ushort n = 1; payload.Count + embeddedLength <= 495; n++)
        {
            starts.Add(4 + payload.Count);
            payload.AddRange(ValuesFrame(n, n, n, n, n, n, n));
        }
        while (payload.Count < 495)
            payload.Add(0x11);
        byte[] big = PortFrame(0xA5, payload.ToArray());
        Assert.Equal(500, big.Length);
        byte[] fresh = ValuesFrame(40, 41, 42, 43, 44, 45, 46);

        Stream.Reset();
        var whole = Stream.Frames(Concat(big, fresh));
        Assert.Equal(2, whole.Count); // without a reset the big frame decodes, then the fresh one
        Same(Repeat(9, 7), whole[0].Values, "the big frame");

        // Carried: just the head, a partial header, the whole header, and
        // partway, up to one byte short of the tail.
        foreach (int carried in new[] { 1, 3, 4, 5, 30, 100, 255, 256, 400, 480, 499 })
        {
            Stream.Reset();
            Stream.Feed(Concat(ValuesFrame(1, 2, 3, 4, 5, 6, 7), TableFrame(Repeat(8, 32))));
            Assert.Empty(Stream.Frames(big.Take(carried).ToArray()));
            Stream.Reset();
            Assert.Null(Stream.Values);
            Assert.Null(Stream.Table);
            var frames = Stream.Frames(Concat(big.Skip(carried).ToArray(), fresh));
            // A fresh parser finds the embedded frames that start in the rest.
            var expected = starts.Where(s => s >= carried).Select(s => (ushort)(starts.IndexOf(s) + 1)).ToList();
            expected.Add(40);
            Same(expected, frames.Select(f => f.Values![0]), "after " + carried + " carried bytes and a reset");
        }
        // The longest wait: a header of length 495 and nothing more. A new
        // stream that opens with a stray 5F would complete it with a byte
        // fewer than 496 zeros, and it would decode as a frame.
        Stream.Reset();
        Assert.Empty(Stream.Frames(big.Take(4).ToArray()));
        Stream.Reset();
        var opened = Stream.Frames(Concat([0x5F], fresh));
        Same(new ushort[] { 40 }, opened.Select(f => f.Values![0]), "a new stream opening with 5F after a reset");
        Stream.Reset();
        Assert.Empty(Stream.Frames(Array.Empty<byte>()));
    }

    [Fact]
    public void SharedStreamFromSeveralThreadsKeepsEachCallsFrames()
    {
        Stream.Reset();
        const int threads = 4, calls = 3000;
        var errors = new List<string>();
        using var start = new Barrier(threads);
        var workers = Enumerable.Range(1, threads).Select(t => new Thread(() =>
        {
            start.SignalAndWait();
            for (int call = 0; call < calls; call++)
            {
                // Each call brings whole frames of this thread's, over 255
                // bytes in all, so the binding splits it.
                ushort mark = (ushort)(t * 1000 + call % 1000);
                byte[] read = Concat(Enumerable.Range(0, 15)
                                         .Select(k => ValuesFrame(mark, (ushort)k, mark, (ushort)k, mark, (ushort)t, (ushort)call))
                                         .ToArray());
                var frames = call % 2 == 0 ? Stream.Frames(read) : null;
                bool fed = frames == null && Stream.Feed(read);
                var snapshot = Stream.Values!;
                string? error = null;
                if (frames != null && (frames.Count != 15 ||
                                       Enumerable.Range(0, 15).Any(k => frames[k].Values![1] != k || frames[k].Values![0] != mark ||
                                                                        frames[k].Values![6] != call)))
                    error = "thread " + t + " call " + call + ": frames " + string.Join(", ", frames);
                if (frames == null && !fed)
                    error = "thread " + t + " call " + call + ": its frames were not taken";
                // Another thread's frame may have come since, but never half of one.
                if (snapshot[0] != snapshot[2] || snapshot[1] != snapshot[3] || snapshot[0] / 1000 != snapshot[5])
                    error = "thread " + t + ": values mixed from two frames: " + string.Join(" ", snapshot);
                if (error != null)
                {
                    lock (errors)
                        errors.Add(error);
                    return;
                }
            }
        })).ToList();
        workers.ForEach(w => w.Start());
        workers.ForEach(w => w.Join());
        Assert.Empty(errors);
    }

    [Fact]
    public void ArgumentsAreCheckedBeforeTheLibrary()
    {
        Assert.Throws<ArgumentNullException>(() => Stream.Feed((byte[])null!));
        Assert.Throws<ArgumentNullException>(() => Stream.Frames((byte[])null!));
    }
}
