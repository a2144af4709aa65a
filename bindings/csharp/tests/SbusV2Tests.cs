// SBUS2 frames take their end byte from the library's process-wide counter.
using Xunit;
using static Zorvane.Tests.Fixture;

namespace Zorvane.Tests;

[Collection("process state")]
public sealed class SbusV2Tests
{
    public SbusV2Tests() => _ = BuiltLibrary;

    // The counter starts with the process: the Python binding's sequence is
    // what a fresh process gives from its first frame.
    [Fact]
    public void FramesAreThePythonBindingsFromAFreshProcesssFirstFrame()
    {
        var expected = Table("encode_v2_sequence").Select(c => (string)c["frame"]!).ToList();
        var (code, output) = RunChild(ChildFolder, BuiltLibrary, null, "v2", Path.Combine(DataDir, "bindings_cases.json"));
        Assert.True(code == 0, output);
        Assert.Equal(expected, output.Split('\n', StringSplitOptions.RemoveEmptyEntries));
    }

    [Fact]
    public void ARefusedChannelSetTakesNoEndByte()
    {
        byte next = Sbus.EncodeV2(new ushort[16])[24];
        Assert.Throws<ArgumentException>(() => Sbus.EncodeV2(new ushort[15]));
        Assert.Throws<ArgumentNullException>(() => Sbus.EncodeV2(null!));
        byte after = Sbus.EncodeV2(new ushort[16])[24];
        Assert.Equal((byte)((next + 0x10) % 0x40), after);
    }

    // Into a caller's buffer: the array overload's frame with the next end
    // byte, the rest of the buffer left alone; a short buffer takes none.
    [Fact]
    public void TheSpanOverloadTakesTheNextEndByteIntoTheCallersBuffer()
    {
        ushort[] channels = Words(Table("encode_v1").First()["channels"])!;
        byte[] array = Sbus.EncodeV2(channels);
        var buffer = Enumerable.Repeat((byte)0xEE, Sbus.FrameLength + 2).ToArray();
        Assert.Equal(Sbus.FrameLength, Sbus.EncodeV2(channels, buffer));
        Assert.Throws<ArgumentException>(() => Sbus.EncodeV2(channels, new byte[Sbus.FrameLength - 1]));
        Assert.Throws<ArgumentException>(() => Sbus.EncodeV2(channels.AsSpan(1), new byte[Sbus.FrameLength]));
        byte[] after = Sbus.EncodeV2(channels);
        Assert.Equal(Hex(array[..24]), Hex(buffer[..24]));
        Assert.Equal((byte)((array[24] + 0x10) % 0x40), buffer[24]);
        Assert.Equal((byte)((buffer[24] + 0x10) % 0x40), after[24]);
        Assert.Equal([0xEE, 0xEE], buffer[Sbus.FrameLength..]);
        Span<byte> frame = stackalloc byte[Sbus.FrameLength];
        Sbus.EncodeV2(channels, frame);
        long before = GC.GetAllocatedBytesForCurrentThread();
        for (int k = 0; k < 1000; k++)
            Sbus.EncodeV2(channels, frame);
        Assert.Equal(0, GC.GetAllocatedBytesForCurrentThread() - before);
    }

    [Fact]
    public void FromSeveralThreadsEachCallTakesTheNextEndByte()
    {
        const int threads = 4, calls = 100000;
        var ends = new List<byte>[threads];
        using var start = new Barrier(threads);
        var workers = Enumerable.Range(0, threads).Select(t => new Thread(() =>
        {
            ends[t] = new List<byte>(calls);
            start.SignalAndWait();
            for (int k = 0; k < calls; k++)
                ends[t].Add(Sbus.EncodeV2(new ushort[16])[24]);
        })).ToList();
        workers.ForEach(w => w.Start());
        workers.ForEach(w => w.Join());
        var counts = ends.SelectMany(e => e).GroupBy(b => b).ToDictionary(g => g.Key, g => g.Count());
        // A counter that hands out each end byte in turn: as many of each,
        // whatever order the threads ran in.
        Assert.Equal(new byte[] { 0x04, 0x14, 0x24, 0x34 }, counts.Keys.Order());
        Assert.All(counts.Values, n => Assert.Equal(threads * calls / 4, n));
    }
}
