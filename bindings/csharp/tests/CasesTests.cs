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
            bool parsed = Hid.TryParseCompatible(report, out ushort[]? values);
            Same(Words(c["values"]), values, "compatible " + c["report"]);
            Assert.Equal(parsed, values != null);
            Assert.Equal(parsed, Hid.TryParseCompatible((ReadOnlySpan<byte>)report, out ushort[]? fromSpan));
            Same(values, fromSpan, "compatible from a span " + c["report"]);
        }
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
