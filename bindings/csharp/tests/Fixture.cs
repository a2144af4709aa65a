// What every test reads: the shared data (tools/tests/data), the built
// native library, and the helpers that build port frames and compare words.
using System.Diagnostics;
using System.Reflection;
using System.Text.Json.Nodes;
using Xunit;

namespace Zorvane.Tests;

internal static class Fixture
{
    internal static readonly string RepositoryRoot = typeof(Fixture).Assembly.GetCustomAttributes<AssemblyMetadataAttribute>()
                                                          .Single(a => a.Key == "ZorvaneRoot").Value!;

    /// <summary>tools/tests/data, or ZORVANE_DATA.</summary>
    internal static readonly string DataDir = Environment.GetEnvironmentVariable("ZORVANE_DATA") is { Length: > 0 } d
                                                  ? d
                                                  : Path.Combine(RepositoryRoot, "tools", "tests", "data");

    /// <summary>The built library file; ZORVANE_LIBRARY (file or folder) or build/linux/lib.</summary>
    internal static readonly string BuiltLibrary = FindLibrary();

    private static string FindLibrary()
    {
        string named = Environment.GetEnvironmentVariable("ZORVANE_LIBRARY") is { Length: > 0 } l
                           ? l
                           : Path.Combine(RepositoryRoot, "build", "linux", "lib");
        // The binding in this process loads the same library the tests copy.
        Environment.SetEnvironmentVariable("ZORVANE_LIBRARY", named);
        string file = Directory.Exists(named) ? Path.Combine(named, Zorvane.LibraryFile.Linux) : named;
        if (!File.Exists(file))
            throw new FileNotFoundException("the built library is missing (set ZORVANE_LIBRARY): " + file);
        return Path.GetFullPath(file);
    }

    private static JsonObject? cases;

    /// <summary>bindings_cases.json: the Python binding's answers.</summary>
    internal static JsonObject Cases =>
        cases ??= JsonNode.Parse(File.ReadAllText(Path.Combine(DataDir, "bindings_cases.json")))!.AsObject();

    internal static IEnumerable<JsonObject> Table(string name) => Cases[name]!.AsArray().Select(c => c!.AsObject());

    internal static string Hex(byte[] bytes) => Convert.ToHexStringLower(bytes);

    internal static byte[] Bytes(string hex) => Convert.FromHexString(hex);

    internal static ushort[]? Words(JsonNode? array) => array?.AsArray().Select(v => (ushort)(int)v!).ToArray();

    // A port frame: FA, command, length (low byte first), payload, tail.
    internal static byte[] PortFrame(byte command, byte[] payload, byte tail = 0x5F) =>
        [0xFA, command, (byte)payload.Length, (byte)(payload.Length >> 8), .. payload, tail];

    internal static byte[] Payload(byte type, IEnumerable<ushort> words) =>
        [type, .. words.SelectMany(w => new[] { (byte)w, (byte)(w >> 8) })];

    internal static byte[] ValuesFrame(params ushort[] words) => PortFrame(0xA5, Payload(0, words));

    internal static byte[] TableFrame(ushort[] table) => PortFrame(0xA5, Payload(1, table));

    internal static byte[] BothFrame(ushort[] values, ushort[] table) => PortFrame(0xA5, Payload(2, [.. values, .. table]));

    internal static byte[] Concat(params byte[][] parts) => parts.SelectMany(p => p).ToArray();

    internal static ushort[] Repeat(ushort word, int count) => Enumerable.Repeat(word, count).ToArray();

    /// <summary>Words as the tool's JSON lines write them: null, or [a,b,...].</summary>
    internal static string Json(IReadOnlyList<ushort>? words) => words == null ? "null" : "[" + string.Join(",", words) + "]";

    internal static string TempDir()
    {
        string dir = Path.Combine(Path.GetTempPath(), "zorvane-net-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(dir);
        return dir;
    }

    /// <summary>The child program (LoadChild.dll and its runtimeconfig), copied beside the tests.</summary>
    internal static string ChildFolder => AppContext.BaseDirectory;

    /// <summary>
    /// Runs LoadChild with ARGS from APP (a folder holding LoadChild.dll) in
    /// WORKDIR, without ZORVANE_LIBRARY or LD_LIBRARY_PATH unless given;
    /// returns its exit code and everything it printed.
    /// </summary>
    internal static (int Code, string Output) RunChild(string app, string? zorvaneLibrary, string? workDir, params string[] args)
    {
        string host = Environment.ProcessPath is { } p && Path.GetFileNameWithoutExtension(p) == "dotnet" ? p : "dotnet";
        var info = new ProcessStartInfo(host) {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
            WorkingDirectory = workDir ?? app,
        };
        info.ArgumentList.Add(Path.Combine(app, "LoadChild.dll"));
        foreach (string a in args)
            info.ArgumentList.Add(a);
        info.Environment.Remove("ZORVANE_LIBRARY");
        info.Environment.Remove("LD_LIBRARY_PATH");
        if (zorvaneLibrary != null)
            info.Environment["ZORVANE_LIBRARY"] = zorvaneLibrary;
        using var child = Process.Start(info)!;
        var stderr = child.StandardError.ReadToEndAsync();
        string stdout = child.StandardOutput.ReadToEnd();
        child.WaitForExit();
        return (child.ExitCode, stdout + stderr.Result);
    }

    /// <summary>A folder with only LoadChild, Zorvane.Net.dll (the .NET 10
    /// build, or the .NET Standard one) and their runtime files.</summary>
    internal static string ChildApp(bool standardBuild = false)
    {
        string app = TempDir();
        foreach (string name in new[] { "LoadChild.dll", "LoadChild.runtimeconfig.json" })
            File.Copy(Path.Combine(ChildFolder, name), Path.Combine(app, name));
        File.Copy(Path.Combine(ChildFolder, standardBuild ? "netstandard2.0" : "", "Zorvane.Net.dll"),
                  Path.Combine(app, "Zorvane.Net.dll"));
        return app;
    }

    internal static void Same(IEnumerable<ushort>? expected, IEnumerable<ushort>? actual, string what)
    {
        Assert.True(expected == null ? actual == null : actual != null && expected.SequenceEqual(actual),
                    what + ": expected " + Json(expected?.ToList()) + ", got " + Json(actual?.ToList()));
    }
}

/// <summary>The tests that use the process's one parser or SBUS2 counter run one at a time.</summary>
[CollectionDefinition("process state", DisableParallelization = true)]
public sealed class ProcessState
{
}
