// A program as a user of the NuGet package writes it, built against the
// installed package only: the packaging tests build it in a new dotnet
// console project (as its Program.cs) and in a classic .NET Framework
// project with mono. It decodes the capture in 64-byte reads, as a serial
// port might give them, and checks each frame against the zorvane tool's
// JSON lines for it (null for a record not received yet).
// Usage: PROGRAM [DATA_DIR]   (capture.bin and capture.frames.jsonl; default: the working directory)
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;
using Zorvane;

internal static class PackageConsumer
{
    private static int Main(string[] args)
    {
        try
        {
            return Run(args.Length > 0 ? args[0] : Directory.GetCurrentDirectory());
        }
        catch (Exception e)
        {
            Console.Error.WriteLine("consumer: " + e.GetType().Name + ": " + e.Message);
            return 1;
        }
    }

    private static int Run(string data)
    {
        // The tool's lines without where and when each frame ended: the
        // binding gives the records.
        string[] expected = File.ReadAllLines(Path.Combine(data, "capture.frames.jsonl"))
                                .Where(l => l.Length > 0)
                                .Select(l => Regex.Replace(l, "\"time\":[^,]*,\"offset\":[0-9]+,", ""))
                                .ToArray();
        byte[] capture = File.ReadAllBytes(Path.Combine(data, "capture.bin"));
        var decoded = new List<string>();
        for (int at = 0; at < capture.Length; at += 64)
        {
            byte[] read = capture.Skip(at).Take(64).ToArray();
            foreach (Frame f in PortStream.Shared.Frames(read))
                decoded.Add("{\"number\":" + (decoded.Count + 1) + ",\"values\":" + Json(f.Values) + ",\"table\":" +
                            Json(f.Table) + "}");
        }
        if (!decoded.SequenceEqual(expected))
        {
            Console.Error.WriteLine("the capture decodes to " + decoded.Count + " frames other than the tool's " +
                                    expected.Length);
            return 1;
        }
        byte[] frame = Sbus.EncodeV1(Sbus.ConvertStd(Enumerable.Repeat((ushort)600, 16).ToArray()));
        Console.WriteLine("capture: " + decoded.Count + " frames, as the tool decodes them; SBUS frame of " +
                          frame.Length + " bytes; stop command " + BitConverter.ToString(Port.StopUpload()));
        return 0;
    }

    // Generic, so a record that may be null passes without a nullable warning
    // in a project that checks them.
    private static string Json<T>(T words)
    {
        var list = words as IEnumerable<ushort>;
        return list == null ? "null" : "[" + string.Join(",", list) + "]";
    }
}
