// A program as a user of the NuGet package writes it, built against the
// installed package only: decodes the capture and encodes SBUS frames, and
// checks both against what the Python binding gives (capture.jsonl and
// bindings_cases.json).
// Usage: mono PackageConsumer.exe DATA_DIR
using System;
using System.IO;
using System.Json;
using System.Linq;
using Zorvane;

internal static class PackageConsumer
{
    private static int Main(string[] args)
    {
        try
        {
            return Run(args[0]);
        }
        catch (Exception e)
        {
            Console.Error.WriteLine("consumer: " + e.GetType().Name + ": " + e.Message);
            return 1;
        }
    }

    private static int Run(string data)
    {
        string[] expected = File.ReadAllLines(Path.Combine(data, "capture.jsonl")).Where(l => l.Length > 0).ToArray();
        byte[] capture = File.ReadAllBytes(Path.Combine(data, "capture.bin"));

        // v2 first: its end byte counts from the process's first frame.
        var cases = (JsonObject)JsonValue.Parse(File.ReadAllText(Path.Combine(data, "bindings_cases.json")));
        int frames = 0;
        foreach (JsonObject c in (JsonArray)cases["encode_v2_sequence"])
            frames += Expect(Sbus.EncodeV2(Channels(c), (byte)(int)c["start"]), (string)c["frame"], "encode_v2");
        foreach (JsonObject c in (JsonArray)cases["encode_v1"])
            frames += Expect(Sbus.EncodeV1(Channels(c), (byte)(int)c["start"]), (string)c["frame"], "encode_v1");

        // Records start at zero in a new process, as the JSON lines do. Reads
        // of 64 bytes, as a serial port might give them.
        var decoded = Enumerable.Range(0, (capture.Length + 63) / 64)
                          .SelectMany(k => PortStream.Shared.Frames(capture.Skip(64 * k).Take(64).ToArray()))
                          .Select(f => "{\"values\":[" + string.Join(",", f.Values) + "],\"table\":[" +
                                       string.Join(",", f.Table) + "]}")
                          .ToArray();
        if (!decoded.SequenceEqual(expected))
        {
            Console.Error.WriteLine("the capture decodes to " + decoded.Length + " frames other than capture.jsonl's " +
                                    expected.Length);
            return 1;
        }
        Console.WriteLine("capture: " + decoded.Length + " frames as capture.jsonl; SBUS: " + frames +
                          " frames as the Python binding's; stop command " +
                          BitConverter.ToString(Port.StopUpload()));
        return 0;
    }

    private static ushort[] Channels(JsonObject c)
    {
        return ((JsonArray)c["channels"]).Select(v => (ushort)(int)v).ToArray();
    }

    private static int Expect(byte[] frame, string hex, string what)
    {
        string got = string.Concat(frame.Select(b => b.ToString("x2")));
        if (got != hex)
            throw new Exception(what + ": " + got + ", not " + hex);
        return 1;
    }
}
