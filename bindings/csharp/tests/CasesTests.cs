// Commands, SBUS scaling and v1 frames, and the HID parsers give exactly the
// Python binding's answers (bindings_cases.json). All pure: any order.
using Xunit;
using static Zorvane.Tests.Fixture;

namespace Zorvane.Tests;

public sealed class CasesTests
{
    public CasesTests() => _ = BuiltLibrary;

    [Fact]
    public void CommandsAreThePythonBindings()
    {
        foreach (var c in Table("request_upload"))
            Assert.Equal((string)c["bytes"]!, Hex(Port.RequestUpload((byte)(int)c["param1"]!, (byte)(int)c["param2"]!)));
        // The binding allocates each command whole: exactly its length.
        Assert.Equal(Port.RequestUploadLength, Port.RequestUpload(1, 2).Length);
        Assert.Equal((string)Cases["stop_upload"]!, Hex(Port.StopUpload()));
    }

    [Fact]
    public void SbusScalingAndV1FramesAreThePythonBindings()
    {
        foreach (var c in Table("convert_std"))
            Same(Words(c["bus"]), Sbus.ConvertStd(Words(c["values"])!), "convert_std " + c["values"]!.ToJsonString());
        foreach (var c in Table("encode_v1"))
        {
            ushort[] channels = Words(c["channels"])!;
            byte start = (byte)(int)c["start"]!;
            Assert.Equal((string)c["frame"]!, Hex(Sbus.EncodeV1(channels, start)));
            if (start == Sbus.DefaultStart)
                Assert.Equal((string)c["frame"]!, Hex(Sbus.EncodeV1(channels)));
        }
    }

    [Fact]
    public void HidRecordsAreThePythonBindings()
    {
        foreach (var c in Table("game_controller"))
        {
            byte[] report = Bytes((string)c["report"]!);
            ushort[]? expected = Words(c["fields"]);
            bool parsed = Hid.TryParseGameController(report, out GameControllerState state);
            Same(expected, parsed ? state.Fields : null, "game controller " + c["report"]);
            if (parsed)
                for (int k = 0; k < GameControllerState.FieldCount; k++)
                    Assert.Equal(expected![k], state[k]);
            // The span overload gives the same, from any memory.
            Assert.Equal(parsed, Hid.TryParseGameController(report.AsSpan(), out GameControllerState fromSpan));
            Same(state.Fields, fromSpan.Fields, "game controller from a span " + c["report"]);
        }
        foreach (var c in Table("compatible"))
        {
            byte[] report = Bytes((string)c["report"]!);
            bool parsed = Hid.TryParseCompatible(report, out IReadOnlyList<ushort>? values);
            Same(Words(c["values"]), values, "compatible " + c["report"]);
            Assert.Equal(parsed, values != null);
            Assert.Equal(parsed, Hid.TryParseCompatible((ReadOnlySpan<byte>)report, out IReadOnlyList<ushort>? fromSpan));
            Same(values, fromSpan, "compatible from a span " + c["report"]);
            // Read-only as a Frame's values are: the same type, no array to write into.
            if (parsed)
                Assert.IsType(ValuesFrameType, values, exactMatch: true);
            // Into a caller's buffer: the 7 values and nothing else written.
            ushort[] buffer = Repeat(0xEEEE, 9);
            Assert.Equal(parsed, Hid.TryParseCompatible(report, buffer.AsSpan()));
            Same(parsed ? [.. values!, 0xEEEE, 0xEEEE] : Repeat(0xEEEE, 9), buffer, "compatible into a span " + c["report"]);
        }
    }

    // The type of Frame.Values, from a stream that does not touch the
    // process's parser: a Frame the parser made earlier would do as well.
    private static readonly Type ValuesFrameType = typeof(Array).GetMethod(nameof(Array.AsReadOnly))!
                                                       .MakeGenericMethod(typeof(ushort))
                                                       .Invoke(null, [new ushort[1]])!.GetType();

    // Equal fields, equal states: a poller compares the last with == and
    // keys a dictionary by state, with no field array made.
    [Fact]
    public void GameControllerStatesAreEqualExactlyWhenEveryFieldIs()
    {
        var reports = Table("game_controller").Select(c => Bytes((string)c["report"]!))
                          .Where(r => Hid.TryParseGameController(r, out _)).ToList();
        Assert.True(reports.Count >= 2, "bindings_cases.json has two game-controller reports to compare");
        foreach (byte[] a in reports)
        {
            foreach (byte[] b in reports)
            {
                Hid.TryParseGameController(a, out GameControllerState sa);
                Hid.TryParseGameController((byte[])b.Clone(), out GameControllerState sb);
                bool same = sa.Fields.SequenceEqual(sb.Fields);
                Assert.Equal(same, sa == sb);
                Assert.Equal(!same, sa != sb);
                Assert.Equal(same, sa.Equals(sb));
                Assert.Equal(same, sa.Equals((object)sb));
                if (same)
                    Assert.Equal(sa.GetHashCode(), sb.GetHashCode());
            }
        }
        Assert.False(default(GameControllerState).Equals("not a state"));
        var states = reports.Select(r => { Hid.TryParseGameController(r, out var s); return s; }).ToList();
        Assert.Equal(states.Select(s => string.Join(" ", s.Fields)).Distinct().Count(), states.Distinct().Count());
    }

    // The span overloads write what the array ones return, exactly that many
    // elements (a longer buffer's rest is left alone), refuse a short one
    // before the library writes, and allocate nothing.
    [Fact]
    public void SpanOverloadsWriteTheArrayOnesBytesIntoTheCallersBuffer()
    {
        var buffer = new byte[Sbus.FrameLength + 3];
        int Written(Func<Span<byte>, int> write, out byte[] bytes)
        {
            Array.Fill(buffer, (byte)0xEE);
            int n = write(buffer);
            bytes = buffer[..n];
            Assert.All(buffer[n..], b => Assert.Equal(0xEE, b));
            return n;
        }
        foreach (var c in Table("request_upload"))
        {
            byte p1 = (byte)(int)c["param1"]!, p2 = (byte)(int)c["param2"]!;
            Assert.Equal(Port.RequestUploadLength, Written(d => Port.RequestUpload(p1, p2, d), out byte[] bytes));
            Assert.Equal((string)c["bytes"]!, Hex(bytes));
        }
        Assert.Equal(Port.StopUploadLength, Written(d => Port.StopUpload(d), out byte[] stop));
        Assert.Equal((string)Cases["stop_upload"]!, Hex(stop));
        foreach (var c in Table("encode_v1"))
        {
            ushort[] channels = Words(c["channels"])!;
            byte start = (byte)(int)c["start"]!;
            Assert.Equal(Sbus.FrameLength, Written(d => Sbus.EncodeV1(channels, d, start), out byte[] frame));
            Assert.Equal((string)c["frame"]!, Hex(frame));
        }
        var scaled = new ushort[Sbus.ChannelCount + 2];
        foreach (var c in Table("convert_std"))
        {
            Array.Fill(scaled, (ushort)0xEEEE);
            Assert.Equal(Sbus.ChannelCount, Sbus.ConvertStd(Words(c["values"]), scaled));
            Same([.. Words(c["bus"])!, 0xEEEE, 0xEEEE], scaled, "convert_std into a span " + c["values"]!.ToJsonString());
        }

        // One element short (or none): refused before the library writes.
        foreach (var (write, needed, name) in new (Action<byte[]>, int, string)[] {
                     (d => Port.RequestUpload(1, 0, d), Port.RequestUploadLength, "destination"),
                     (d => Port.StopUpload(d), Port.StopUploadLength, "destination"),
                     (d => Sbus.EncodeV1(new ushort[16], d), Sbus.FrameLength, "frame") })
        {
            foreach (int length in new[] { 0, needed - 1 })
            {
                byte[] small = Enumerable.Repeat((byte)0xEE, length).ToArray();
                Assert.Equal(name, Assert.Throws<ArgumentException>(() => write(small)).ParamName);
                Assert.All(small, b => Assert.Equal(0xEE, b));
            }
        }
        Assert.Equal("channels", Assert.Throws<ArgumentException>(() => Sbus.EncodeV1(new ushort[15], new byte[25])).ParamName);
        Assert.Equal("destination", Assert.Throws<ArgumentException>(() => Sbus.ConvertStd(new ushort[16], new ushort[15])).ParamName);
        Assert.Equal("values", Assert.Throws<ArgumentException>(() => Sbus.ConvertStd(new ushort[17], new ushort[16])).ParamName);
        Assert.Equal("values", Assert.Throws<ArgumentException>(() => Hid.TryParseCompatible(new byte[19], new ushort[6])).ParamName);

        // Warmed up, a thousand calls of each allocate not one byte.
        Span<byte> out25 = stackalloc byte[Sbus.FrameLength];
        Span<ushort> channels16 = stackalloc ushort[Sbus.ChannelCount];
        Span<ushort> values7 = stackalloc ushort[7];
        ReadOnlySpan<byte> report = Bytes((string)Table("compatible").First()["report"]!);
        long before = 0;
        for (int round = 0; round < 2; round++)
        {
            before = GC.GetAllocatedBytesForCurrentThread();
            for (int k = 0; k < 1000; k++)
            {
                Port.RequestUpload(1, 0, out25);
                Port.StopUpload(out25);
                Sbus.ConvertStd(channels16, channels16);
                Sbus.EncodeV1(channels16, out25);
                Hid.TryParseCompatible(report, values7);
                Hid.TryParseGameController(report, out _);
            }
        }
        Assert.Equal(0, GC.GetAllocatedBytesForCurrentThread() - before);
    }

    [Fact]
    public void HidReportsOver255BytesAreRefusedNotCut()
    {
        // The library's length is 8 bits: 275 bytes would reach it as 19.
        var report = new byte[256 + Hid.ReportLength];
        report[0] = 0xFA;
        Assert.False(Hid.TryParseGameController(report, out _));
        Assert.False(Hid.TryParseCompatible(report, out _));
        Assert.False(Hid.TryParseGameController(report.AsSpan(), out _));
        Assert.False(Hid.TryParseCompatible(report.AsSpan(), out _));
        Assert.True(Hid.TryParseGameController(report.AsSpan(0, 19), out _), "its first 19 bytes are a report");
    }

    [Fact]
    public void ArgumentsAreCheckedBeforeTheLibrary()
    {
        Assert.Throws<ArgumentNullException>(() => Hid.TryParseGameController((byte[])null!, out _));
        Assert.Throws<ArgumentNullException>(() => Hid.TryParseCompatible((byte[])null!, out _));
        foreach (int length in new[] { 0, 15, 17, 255, 256 })
        {
            Assert.Throws<ArgumentException>(() => Sbus.ConvertStd(new ushort[length]));
            Assert.Throws<ArgumentException>(() => Sbus.EncodeV1(new ushort[length]));
        }
        Assert.Throws<ArgumentNullException>(() => Sbus.ConvertStd(null!));
        Assert.Throws<ArgumentNullException>(() => Sbus.EncodeV1(null!));
        Assert.False(Hid.TryParseGameController(new byte[18], out GameControllerState state), "18 bytes are refused");
        Assert.All(state.Fields, f => Assert.Equal(0, f));
        Assert.Throws<ArgumentOutOfRangeException>(() => state[11]);
        Assert.Throws<ArgumentOutOfRangeException>(() => state[-1]);
    }

    [Fact]
    public void RecordsAreBlittableStructsOfTheLibrarysSize()
    {
        Assert.Equal(22, System.Runtime.InteropServices.Marshal.SizeOf<GameControllerState>());
        var assembly = typeof(Port).Assembly;
        foreach (var (name, size) in new[] { ("Zorvane.PortValuesRecord", 14), ("Zorvane.PortTableRecord", 64),
                                             ("Zorvane.ChannelsRecord", 32) })
        {
            var type = assembly.GetType(name, true)!;
            Assert.True(type.IsValueType && type.IsLayoutSequential, name + " is a sequential struct");
            Assert.Equal(size, System.Runtime.InteropServices.Marshal.SizeOf(type));
        }
        Assert.Equal("Zorvane.Net", assembly.GetName().Name);
    }
}
