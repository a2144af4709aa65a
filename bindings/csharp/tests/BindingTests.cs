// The C# binding's tests: a self-checking console program. Each test is a
// method; the last line printed is "N passed, N failed", and the exit code is
// 1 if any failed.
//
// Environment: ZORVANE_LIBRARY (the built libzorvane.so.0.1, or its folder)
// and ZORVANE_DATA (tools/tests/data). With --child-load it only calls the
// library once and prints the stop command, for the loading tests, which run
// it again in a clean environment.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Json;
using System.Linq;
using System.Reflection;
using System.Threading;
using Zorvane;

internal static class BindingTests
{
    private static string dataDir;
    private static string library;

    private static int Main(string[] args)
    {
        if (args.Length == 1 && args[0] == "--child-load")
        {
            Console.WriteLine(Hex(Port.StopUpload()));
            return 0;
        }
        dataDir = Environment.GetEnvironmentVariable("ZORVANE_DATA");
        library = Environment.GetEnvironmentVariable("ZORVANE_LIBRARY");
        if (string.IsNullOrEmpty(dataDir) || string.IsNullOrEmpty(library))
        {
            Console.Error.WriteLine("set ZORVANE_DATA (tools/tests/data) and ZORVANE_LIBRARY (the built library)");
            return 2;
        }
        // In order: the SBUS2 sequence must start at the process's first frame.
        var tests = new List<KeyValuePair<string, Action>> {
            Test("SbusV2FramesAreThePythonBindingsFromTheFirstCall", SbusV2FramesAreThePythonBindingsFromTheFirstCall),
            Test("CommandsAreThePythonBindings", CommandsAreThePythonBindings),
            Test("SbusScalingAndV1FramesAreThePythonBindings", SbusScalingAndV1FramesAreThePythonBindings),
            Test("HidRecordsAreThePythonBindings", HidRecordsAreThePythonBindings),
            Test("HidReportsOver255BytesAreRefusedNotCut", HidReportsOver255BytesAreRefusedNotCut),
            Test("CaptureDecodesToItsJsonLinesAtEverySplit", CaptureDecodesToItsJsonLinesAtEverySplit),
            Test("FeedOfOver255BytesDecodesLikeTheWholeStream", FeedOfOver255BytesDecodesLikeTheWholeStream),
            Test("FramesSeesEveryFrameOfOneRead", FramesSeesEveryFrameOfOneRead),
            Test("RecordsKeepTheirWordsUntilAFrameOfTheirKind", RecordsKeepTheirWordsUntilAFrameOfTheirKind),
            Test("ResetDropsAnyCarriedFrame", ResetDropsAnyCarriedFrame),
            Test("SharedStreamFromSeveralThreadsKeepsEachCallsFrames", SharedStreamFromSeveralThreadsKeepsEachCallsFrames),
            Test("SbusV2FromSeveralThreadsTakesEachEndByteInTurn", SbusV2FromSeveralThreadsTakesEachEndByteInTurn),
            Test("ArgumentsAreCheckedBeforeTheLibrary", ArgumentsAreCheckedBeforeTheLibrary),
            Test("RecordsAreBlittableStructsOfTheLibrarysSize", RecordsAreBlittableStructsOfTheLibrarysSize),
            Test("LoadsFromThePackageLayoutWithOnlyTheRuntimeFile", LoadsFromThePackageLayoutWithOnlyTheRuntimeFile),
            Test("LoadsTheRuntimeFileNamedByZorvaneLibrary", LoadsTheRuntimeFileNamedByZorvaneLibrary),
            Test("AMissingLibraryIsNamedInTheError", AMissingLibraryIsNamedInTheError),
        };
        int passed = 0, failed = 0;
        foreach (var test in tests)
        {
            try
            {
                test.Value();
                passed++;
                Console.WriteLine("ok     " + test.Key);
            }
            catch (Exception e)
            {
                failed++;
                Console.WriteLine("FAILED " + test.Key + ": " + e);
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }

    private static KeyValuePair<string, Action> Test(string name, Action run)
    {
        return new KeyValuePair<string, Action>(name, run);
    }

    // ---- helpers -----------------------------------------------------------

    private sealed class Failure : Exception
    {
        public Failure(string message) : base(message)
        {
        }
    }

    private static void Check(bool condition, string message)
    {
        if (!condition)
            throw new Failure(message);
    }

    private static void Same<T>(IEnumerable<T> expected, IEnumerable<T> actual, string what)
    {
        if (expected == null || actual == null)
        {
            Check(expected == null && actual == null, what + ": expected " + Show(expected) + ", got " + Show(actual));
            return;
        }
        Check(expected.SequenceEqual(actual), what + ": expected " + Show(expected) + ", got " + Show(actual));
    }

    private static string Show<T>(IEnumerable<T> items)
    {
        return items == null ? "null" : "[" + string.Join(" ", items) + "]";
    }

    private static void Throws<E>(Action action, string what) where E : Exception
    {
        try
        {
            action();
        }
        catch (E)
        {
            return;
        }
        catch (Exception e)
        {
            throw new Failure(what + ": expected " + typeof(E).Name + ", got " + e.GetType().Name);
        }
        throw new Failure(what + ": expected " + typeof(E).Name + ", nothing was thrown");
    }

    private static string Hex(byte[] bytes)
    {
        return string.Concat(bytes.Select(b => b.ToString("x2")));
    }

    private static byte[] Bytes(string hex)
    {
        var bytes = new byte[hex.Length / 2];
        for (int k = 0; k < bytes.Length; k++)
            bytes[k] = Convert.ToByte(hex.Substring(2 * k, 2), 16);
        return bytes;
    }

    private static ushort[] Words(JsonValue array)
    {
        return ((JsonArray)array).Select(v => (ushort)(int)v).ToArray();
    }

    private static JsonObject cases;

    private static JsonObject Cases
    {
        get
        {
            if (cases == null)
                cases = (JsonObject)JsonValue.Parse(File.ReadAllText(Path.Combine(dataDir, "bindings_cases.json")));
            return cases;
        }
    }

    private static IEnumerable<JsonObject> Table(string name)
    {
        return ((JsonArray)Cases[name]).Cast<JsonObject>();
    }

    // A port frame: FA, command, length (low byte first), payload, tail.
    private static byte[] PortFrame(byte command, byte[] payload, byte tail = 0x5F)
    {
        var frame = new List<byte> { 0xFA, command, (byte)payload.Length, (byte)(payload.Length >> 8) };
        frame.AddRange(payload);
        frame.Add(tail);
        return frame.ToArray();
    }

    private static byte[] Payload(byte type, IEnumerable<ushort> words)
    {
        var payload = new List<byte> { type };
        foreach (ushort w in words)
        {
            payload.Add((byte)w);
            payload.Add((byte)(w >> 8));
        }
        return payload.ToArray();
    }

    private static byte[] ValuesFrame(params ushort[] words)
    {
        return PortFrame(0xA5, Payload(0, words));
    }

    private static byte[] TableFrame(ushort[] table)
    {
        return PortFrame(0xA5, Payload(1, table));
    }

    private static byte[] Concat(params byte[][] parts)
    {
        return parts.SelectMany(p => p).ToArray();
    }

    private static ushort[] Repeat(ushort word, int count)
    {
        return Enumerable.Repeat(word, count).ToArray();
    }

    // ---- commands, SBUS and HID against the Python binding's answers --------

    private static void CommandsAreThePythonBindings()
    {
        foreach (var c in Table("request_upload"))
            Check(Hex(Port.RequestUpload((byte)(int)c["param1"], (byte)(int)c["param2"])) == (string)c["bytes"],
                  "request_upload " + c.ToString());
        // The binding allocates each command whole: exactly its length.
        Check(Port.RequestUpload(1, 2).Length == 7, "request_upload is 7 bytes");
        Check(Hex(Port.StopUpload()) == (string)Cases["stop_upload"], "stop_upload");
    }

    private static void SbusV2FramesAreThePythonBindingsFromTheFirstCall()
    {
        foreach (var c in Table("encode_v2_sequence"))
            Check(Hex(Sbus.EncodeV2(Words(c["channels"]), (byte)(int)c["start"])) == (string)c["frame"],
                  "encode_v2 " + c.ToString());
    }

    private static void SbusScalingAndV1FramesAreThePythonBindings()
    {
        foreach (var c in Table("convert_std"))
            Same(Words(c["bus"]), Sbus.ConvertStd(Words(c["values"])), "convert_std " + c["values"].ToString());
        foreach (var c in Table("encode_v1"))
        {
            ushort[] channels = Words(c["channels"]);
            byte start = (byte)(int)c["start"];
            Check(Hex(Sbus.EncodeV1(channels, start)) == (string)c["frame"], "encode_v1 " + c.ToString());
            if (start == Sbus.DefaultStart)
                Check(Hex(Sbus.EncodeV1(channels)) == (string)c["frame"], "encode_v1 default start " + c.ToString());
        }
    }

    private static void HidRecordsAreThePythonBindings()
    {
        foreach (var c in Table("game_controller"))
        {
            GameControllerState state;
            bool parsed = Hid.TryParseGameController(Bytes((string)c["report"]), out state);
            ushort[] expected = c["fields"] == null ? null : Words(c["fields"]);
            Same(expected, parsed ? state.Fields : null, "game controller " + c["report"]);
            if (parsed)
                for (int k = 0; k < GameControllerState.FieldCount; k++)
                    Check(state[k] == expected[k], "game controller field " + k);
        }
        foreach (var c in Table("compatible"))
        {
            ushort[] values;
            bool parsed = Hid.TryParseCompatible(Bytes((string)c["report"]), out values);
            Same(c["values"] == null ? null : Words(c["values"]), values, "compatible " + c["report"]);
            Check(parsed == (values != null), "compatible: the result and the values agree");
        }
    }

    private static void HidReportsOver255BytesAreRefusedNotCut()
    {
        // The library's length is 8 bits: 275 bytes would reach it as 19.
        var report = new byte[256 + Hid.ReportLength];
        report[0] = 0xFA;
        GameControllerState state;
        ushort[] values;
        Check(!Hid.TryParseGameController(report, out state), "a 275-byte game-controller report is refused");
        Check(!Hid.TryParseCompatible(report, out values), "a 275-byte compatible report is refused");
        Check(Hid.TryParseGameController(report.Take(19).ToArray(), out state), "its first 19 bytes are a report");
    }

    // ---- the port stream ---------------------------------------------------

    // A new stream with both records back at zero, as in a new process: the
    // capture's JSON lines start from there.
    private static void StartOver()
    {
        PortStream.Shared.Reset();
    }

    private static void CaptureDecodesToItsJsonLinesAtEverySplit()
    {
        byte[] capture = File.ReadAllBytes(Path.Combine(dataDir, "capture.bin"));
        var expected = File.ReadAllLines(Path.Combine(dataDir, "capture.jsonl"))
                           .Where(line => line.Length > 0)
                           .Select(line => (JsonObject)JsonValue.Parse(line))
                           .ToList();
        var stream = PortStream.Shared;
        for (int size = 1; size <= 300; size++)
        {
            StartOver();
            var frames = new List<Frame>();
            for (int at = 0; at < capture.Length; at += size)
                frames.AddRange(stream.Frames(capture.Skip(at).Take(size).ToArray()));
            Check(frames.Count == expected.Count, "split " + size + ": " + frames.Count + " frames, not " + expected.Count);
            for (int k = 0; k < frames.Count; k++)
            {
                Same(Words(expected[k]["values"]), frames[k].Values, "split " + size + ", frame " + k + " values");
                Same(Words(expected[k]["table"]), frames[k].Table, "split " + size + ", frame " + k + " table");
            }
        }
        // And the whole capture in one call, longer than one library call takes.
        StartOver();
        var once = stream.Frames(capture);
        Check(once.Count == expected.Count, "in one call: " + once.Count + " frames");
        Same(Words(expected.Last()["values"]), once.Last().Values, "in one call, the last values");
        Same(Words(expected.Last()["table"]), once.Last().Table, "in one call, the last table");
    }

    private static void FeedOfOver255BytesDecodesLikeTheWholeStream()
    {
        var stream = PortStream.Shared;
        stream.Reset();
        // 256 bytes: cut to 8 bits its length would be 0, and nothing fed.
        byte[] frame = ValuesFrame(1, 2, 3, 4, 5, 6, 7);
        byte[] data = Concat(new byte[256 - frame.Length], frame);
        Check(data.Length == 256, "the test's read is 256 bytes");
        Check(stream.Feed(data), "a frame at the end of a 256-byte read is taken");
        Same(new ushort[] { 1, 2, 3, 4, 5, 6, 7 }, stream.Values, "values");
        Check(!stream.Feed(new byte[0]), "an empty read takes nothing");

        var random = new Random(5);
        var parts = new List<byte[]>();
        ushort[] lastValues = null;
        for (int n = 0; n < 40; n++)
        {
            lastValues = Enumerable.Range(0, 7).Select(_ => (ushort)random.Next(65536)).ToArray();
            parts.Add(ValuesFrame(lastValues));
        }
        byte[] all = Concat(parts.ToArray());
        Check(all.Length > 255 * 3, "the test's read spans several chunks");
        Check(stream.Feed(all), "frames in a long read are taken");
        Same(lastValues, stream.Values, "values after a long read");
        Check(stream.Frames(all).Count == 40, "Frames of a long read sees every frame");
    }

    private static void FramesSeesEveryFrameOfOneRead()
    {
        var stream = PortStream.Shared;
        stream.Reset();
        var table = Enumerable.Range(100, 32).Select(k => (ushort)k).ToArray();
        byte[] read = Concat(ValuesFrame(1, 1, 1, 1, 1, 1, 1), ValuesFrame(2, 2, 2, 2, 2, 2, 2), TableFrame(table),
                             ValuesFrame(0x5F5F, 0x5F, 0x5F00, 0xFA5F, 0, 0, 0));
        var frames = stream.Frames(read);
        Check(frames.Count == 4, "four frames in one read, not " + frames.Count);
        Same(Repeat(1, 7), frames[0].Values, "first");
        Same(Repeat(2, 7), frames[1].Values, "second");
        Same(table, frames[2].Table, "third's table");
        Same(Repeat(2, 7), frames[2].Values, "third keeps the values");
        Same(new ushort[] { 0x5F5F, 0x5F, 0x5F00, 0xFA5F, 0, 0, 0 }, frames[3].Values, "tail bytes inside a payload");
        // Split inside a frame: the frame shows in the call that completes it.
        byte[] f = ValuesFrame(9, 9, 9, 9, 9, 9, 9);
        Check(stream.Frames(f.Take(9).ToArray()).Count == 0, "half a frame");
        Check(stream.Frames(f.Skip(9).ToArray()).Count == 1, "the other half");
        // Over 255 bytes before the next tail byte: the binding still splits.
        var late = stream.Frames(Concat(new byte[300], f));
        Check(late.Count == 1 && late[0].Values[0] == 9, "a frame after 300 other bytes: " + late.Count);
    }

    private static void RecordsKeepTheirWordsUntilAFrameOfTheirKind()
    {
        var stream = PortStream.Shared;
        stream.Reset();
        var table = Enumerable.Range(1, 32).Select(k => (ushort)(k * 3)).ToArray();
        stream.Feed(Concat(ValuesFrame(7, 6, 5, 4, 3, 2, 1), TableFrame(table)));
        // A table frame leaves the values, a values frame the table, and a
        // read that decodes nothing leaves both.
        Same(new ushort[] { 7, 6, 5, 4, 3, 2, 1 }, stream.Values, "values after a table frame");
        Check(!stream.Feed(new byte[] { 1, 2, 3 }), "a read of no frame");
        Same(table, stream.Table, "table after a read of no frame");
        Same(new ushort[] { 7, 6, 5, 4, 3, 2, 1 }, stream.Values, "values after a read of no frame");
    }

    private static void ResetDropsAnyCarriedFrame()
    {
        var stream = PortStream.Shared;
        // The longest frame that fits the parser's 500 bytes (payload 495),
        // its payload filled with whole frames of their own: the parser skips
        // them inside it, but a fresh parser fed a part of it finds those
        // that part holds whole. Kept bytes or too few zeros would decode the
        // big frame, or other frames than these.
        const int embeddedLength = 20;
        var payload = new List<byte>(Payload(0, new ushort[] { 9, 9, 9, 9, 9, 9, 9 }));
        var starts = new List<int>();
        for (ushort n = 1; payload.Count + embeddedLength <= 495; n++)
        {
            starts.Add(4 + payload.Count);
            payload.AddRange(ValuesFrame(n, n, n, n, n, n, n));
        }
        while (payload.Count < 495)
            payload.Add(0x11);
        byte[] big = PortFrame(0xA5, payload.ToArray());
        Check(big.Length == 500, "the test's frame is 500 bytes");
        byte[] fresh = ValuesFrame(40, 41, 42, 43, 44, 45, 46);

        stream.Reset();
        var whole = stream.Frames(Concat(big, fresh));
        Check(whole.Count == 2, "without a reset the big frame decodes, then the fresh one");
        Same(Repeat(9, 7), whole[0].Values, "the big frame");

        // Carried: just the head, a partial header, the whole header, and
        // partway, up to one byte short of the tail.
        foreach (int carried in new[] { 1, 3, 4, 5, 30, 100, 255, 256, 400, 480, 499 })
        {
            stream.Reset();
            stream.Feed(Concat(ValuesFrame(1, 2, 3, 4, 5, 6, 7), TableFrame(Repeat(8, 32))));
            Check(stream.Frames(big.Take(carried).ToArray()).Count == 0, carried + " bytes of the big frame decode nothing");
            stream.Reset();
            Same(Repeat(0, 7), stream.Values, "Reset zeroes the values");
            Same(Repeat(0, 32), stream.Table, "Reset zeroes the table");
            var frames = stream.Frames(Concat(big.Skip(carried).ToArray(), fresh));
            // A fresh parser finds the embedded frames that start in the rest.
            var expected = starts.Where(s => s >= carried).Select(s => (ushort)(starts.IndexOf(s) + 1)).ToList();
            expected.Add(40);
            Same(expected, frames.Select(f => f.Values[0]), "after " + carried + " carried bytes and a reset");
        }
        // The longest wait: a header of length 495 and nothing more. A new
        // stream that opens with a stray 5F would complete it with a byte
        // fewer than 496 zeros, and it would decode as a frame.
        stream.Reset();
        Check(stream.Frames(big.Take(4).ToArray()).Count == 0, "a header alone decodes nothing");
        stream.Reset();
        var opened = stream.Frames(Concat(new byte[] { 0x5F }, fresh));
        Same(new ushort[] { 40 }, opened.Select(f => f.Values[0]), "a new stream opening with 5F after a reset");
        stream.Reset();
        Check(stream.Frames(new byte[0]).Count == 0, "Frames of nothing");
    }

    private static void SharedStreamFromSeveralThreadsKeepsEachCallsFrames()
    {
        var stream = PortStream.Shared;
        stream.Reset();
        const int threads = 4, calls = 3000;
        var errors = new List<string>();
        var start = new Barrier(threads);
        var workers = Enumerable.Range(1, threads).Select(t => new Thread(() =>
        {
            start.SignalAndWait();
            for (int call = 0; call < calls; call++)
            {
                // Each call brings whole frames of this thread's, over 255
                // bytes in all, so the binding splits it.
                ushort mark = (ushort)(t * 1000 + call % 1000);
                var read = Concat(Enumerable.Range(0, 15).Select(k => ValuesFrame(mark, (ushort)k, mark, (ushort)k, mark, (ushort)t, (ushort)call)).ToArray());
                var frames = call % 2 == 0 ? stream.Frames(read) : null;
                bool fed = frames == null && stream.Feed(read);
                var snapshot = stream.Values;
                string error = null;
                if (frames != null && (frames.Count != 15 || Enumerable.Range(0, 15).Any(k => frames[k].Values[1] != k || frames[k].Values[0] != mark || frames[k].Values[6] != call)))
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
        Check(errors.Count == 0, string.Join("\n", errors));
    }

    private static void SbusV2FromSeveralThreadsTakesEachEndByteInTurn()
    {
        const int threads = 4, calls = 100000;
        var ends = new List<byte>[threads];
        var start = new Barrier(threads);
        var workers = Enumerable.Range(0, threads).Select(t => new Thread(() =>
        {
            ends[t] = new List<byte>();
            start.SignalAndWait();
            for (int k = 0; k < calls; k++)
                ends[t].Add(Sbus.EncodeV2(new ushort[16])[24]);
        })).ToList();
        workers.ForEach(w => w.Start());
        workers.ForEach(w => w.Join());
        var counts = ends.SelectMany(e => e).GroupBy(b => b).ToDictionary(g => g.Key, g => g.Count());
        // Frames from a counter that takes each end byte in turn: as many of
        // each, whatever the order the threads ran in.
        foreach (byte end in new byte[] { 0x04, 0x14, 0x24, 0x34 })
            Check(counts.ContainsKey(end) && counts[end] == threads * calls / 4,
                  "end byte " + end.ToString("x2") + ": " + (counts.ContainsKey(end) ? counts[end] : 0));
    }

    // ---- arguments and records ---------------------------------------------

    private static void ArgumentsAreCheckedBeforeTheLibrary()
    {
        var stream = PortStream.Shared;
        GameControllerState state;
        ushort[] values;
        Throws<ArgumentNullException>(() => stream.Feed(null), "Feed(null)");
        Throws<ArgumentNullException>(() => stream.Frames(null), "Frames(null)");
        Throws<ArgumentNullException>(() => Hid.TryParseGameController(null, out state), "game controller null");
        Throws<ArgumentNullException>(() => Hid.TryParseCompatible(null, out values), "compatible null");
        foreach (int length in new[] { 0, 15, 17, 255, 256 })
        {
            Throws<ArgumentException>(() => Sbus.ConvertStd(new ushort[length]), "ConvertStd of " + length);
            Throws<ArgumentException>(() => Sbus.EncodeV1(new ushort[length]), "EncodeV1 of " + length);
        }
        Throws<ArgumentNullException>(() => Sbus.ConvertStd(null), "ConvertStd(null)");
        Throws<ArgumentNullException>(() => Sbus.EncodeV1(null), "EncodeV1(null)");
        // A refused channel set must not advance the shared SBUS2 counter.
        byte next = Sbus.EncodeV2(new ushort[16])[24];
        Throws<ArgumentException>(() => Sbus.EncodeV2(new ushort[15]), "EncodeV2 of 15");
        byte after = Sbus.EncodeV2(new ushort[16])[24];
        Check(after == (byte)((next + 0x10) % 0x40), "a refused call takes no end byte: " + next + " then " + after);
        Check(Hid.TryParseGameController(new byte[18], out state) == false, "18 bytes are refused");
        Check(state.Fields.All(f => f == 0), "a refused report leaves a zeroed state");
        Throws<ArgumentOutOfRangeException>(() => { var x = state[11]; }, "field 11");
    }

    private static void RecordsAreBlittableStructsOfTheLibrarysSize()
    {
        Check(System.Runtime.InteropServices.Marshal.SizeOf(typeof(GameControllerState)) == 22, "game_controller_state is 22 bytes");
        var internals = typeof(Port).Assembly;
        foreach (var entry in new[] { Tuple.Create("Zorvane.PortValuesRecord", 14), Tuple.Create("Zorvane.PortTableRecord", 64),
                                      Tuple.Create("Zorvane.ChannelsRecord", 32) })
        {
            var type = internals.GetType(entry.Item1, true);
            Check(type.IsValueType && type.IsLayoutSequential, entry.Item1 + " is a sequential struct");
            Check(System.Runtime.InteropServices.Marshal.SizeOf(type) == entry.Item2, entry.Item1 + " is " + entry.Item2 + " bytes");
        }
        Check(typeof(Port).Assembly.GetName().Name == "Zorvane.Net", "the assembly is Zorvane.Net");
        var references = typeof(Port).Assembly.GetReferencedAssemblies().Select(a => a.Name + " " + a.Version).ToList();
        Same(new[] { "netstandard 2.0.0.0" }, references, "the assembly's references");
    }

    // ---- loading -------------------------------------------------------------

    private static string RealLibraryFile()
    {
        string path = Directory.Exists(library) ? Path.Combine(library, "libzorvane.so.0.1") : library;
        return path;
    }

    // Runs this program with --child-load in an environment without any
    // ZORVANE_LIBRARY or LD_LIBRARY_PATH; returns its exit code and output.
    private static Tuple<int, string> RunChild(string monoPath, string zorvaneLibrary)
    {
        // A copy of this program alone in a folder, so only MONO_PATH
        // brings the binding.
        string app = TempDir();
        string exe = Path.Combine(app, "child.exe");
        File.Copy(Assembly.GetExecutingAssembly().Location, exe);
        try
        {
            return Run(exe, monoPath, zorvaneLibrary);
        }
        finally
        {
            Directory.Delete(app, true);
        }
    }

    private static Tuple<int, string> Run(string exe, string monoPath, string zorvaneLibrary)
    {
        var info = new ProcessStartInfo("mono", "\"" + exe + "\" --child-load") {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
        };
        info.EnvironmentVariables.Remove("ZORVANE_LIBRARY");
        info.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
        info.EnvironmentVariables["MONO_PATH"] = monoPath;
        if (zorvaneLibrary != null)
            info.EnvironmentVariables["ZORVANE_LIBRARY"] = zorvaneLibrary;
        using (var child = Process.Start(info))
        {
            var stderr = child.StandardError.ReadToEndAsync();
            string stdout = child.StandardOutput.ReadToEnd();
            child.WaitForExit();
            return Tuple.Create(child.ExitCode, stdout + stderr.Result);
        }
    }

    private static string TempDir()
    {
        string dir = Path.Combine(Path.GetTempPath(), "zorvane-net-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(dir);
        return dir;
    }

    // The NuGet layout, with only the runtime file (no libzorvane.so link,
    // nothing on the loader's path): the binding finds it by its exact name.
    private static void LoadsFromThePackageLayoutWithOnlyTheRuntimeFile()
    {
        string root = TempDir();
        try
        {
            string lib = Path.Combine(root, "lib", "netstandard2.0");
            string native = Path.Combine(root, "runtimes", "linux-x64", "native");
            Directory.CreateDirectory(lib);
            Directory.CreateDirectory(native);
            File.Copy(typeof(Port).Assembly.Location, Path.Combine(lib, "Zorvane.Net.dll"));
            File.Copy(RealLibraryFile(), Path.Combine(native, "libzorvane.so.0.1"));
            var result = RunChild(lib, null);
            Check(result.Item1 == 0 && result.Item2.Trim() == "fae400005f", "loaded from the package layout: " + result.Item2);
            // Beside the assembly, as a program ships it.
            File.Move(Path.Combine(native, "libzorvane.so.0.1"), Path.Combine(lib, "libzorvane.so.0.1"));
            result = RunChild(lib, null);
            Check(result.Item1 == 0 && result.Item2.Trim() == "fae400005f", "loaded from beside the assembly: " + result.Item2);
        }
        finally
        {
            Directory.Delete(root, true);
        }
    }

    private static void LoadsTheRuntimeFileNamedByZorvaneLibrary()
    {
        string root = TempDir();
        try
        {
            File.Copy(RealLibraryFile(), Path.Combine(root, "libzorvane.so.0.1"));
            string assemblyDir = Path.GetDirectoryName(typeof(Port).Assembly.Location);
            foreach (string named in new[] { root, Path.Combine(root, "libzorvane.so.0.1") })
            {
                var result = RunChild(assemblyDir, named);
                Check(result.Item1 == 0 && result.Item2.Trim() == "fae400005f", "ZORVANE_LIBRARY=" + named + ": " + result.Item2);
            }
        }
        finally
        {
            Directory.Delete(root, true);
        }
    }

    private static void AMissingLibraryIsNamedInTheError()
    {
        string root = TempDir();
        try
        {
            // A folder with only the short-name link's target name missing.
            File.Copy(RealLibraryFile(), Path.Combine(root, "libzorvane.so"));
            string assemblyDir = Path.GetDirectoryName(typeof(Port).Assembly.Location);
            var result = RunChild(assemblyDir, root);
            Check(result.Item1 != 0 && result.Item2.Contains("DllNotFoundException") &&
                      result.Item2.Contains("ZORVANE_LIBRARY=" + root),
                  "a folder without libzorvane.so.0.1: " + result.Item2);
        }
        finally
        {
            Directory.Delete(root, true);
        }
    }
}
