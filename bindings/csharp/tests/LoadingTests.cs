// Where the binding finds the native library, each case in a new process
// (the library loads once per process) with no ZORVANE_LIBRARY or
// LD_LIBRARY_PATH unless the case sets one.
using Xunit;
using static Zorvane.Tests.Fixture;

namespace Zorvane.Tests;

public sealed class LoadingTests
{
    private const string StopCommand = "fae400005f";

    private static void Loads((int Code, string Output) result, string where)
    {
        Assert.True(result.Code == 0 && result.Output.Trim() == StopCommand, where + ": " + result.Output);
    }

    // A .NET build's output holds the package's natives in runtimes/RID/native;
    // a program may also ship the library beside itself. Only the runtime
    // file is there: no libzorvane.so link, nothing on the loader's path.
    [Theory]
    [InlineData(false)]
    [InlineData(true)]
    public void LoadsFromTheBuildOutputLayoutsWithOnlyTheRuntimeFile(bool standardBuild)
    {
        string app = ChildApp(standardBuild);
        try
        {
            string native = Path.Combine(app, "runtimes", "linux-x64", "native");
            Directory.CreateDirectory(native);
            File.Copy(BuiltLibrary, Path.Combine(native, Zorvane.LibraryFile.Linux));
            Loads(RunChild(app, null, null, "stop"), "from runtimes/linux-x64/native");
            File.Move(Path.Combine(native, Zorvane.LibraryFile.Linux), Path.Combine(app, Zorvane.LibraryFile.Linux));
            Loads(RunChild(app, null, null, "stop"), "from beside the program");
        }
        finally
        {
            Directory.Delete(app, true);
        }
    }

    // The runtimes/ folder two levels above the assembly is looked in only
    // where that assembly is a package's own lib/TFM/ copy (a script host
    // loading the package in place); above any other program it is outside
    // the program, and a library there is neither loaded nor named.
    [Theory]
    [InlineData(false, "lib/net10.0", true)]
    [InlineData(true, "lib/netstandard2.0", true)]
    [InlineData(false, "apps/app", false)]
    [InlineData(true, "apps/app", false)]
    public void OnlyAPackagesLibFolderLooksInTheRuntimesFolderAboveIt(bool standardBuild, string appPath, bool loads)
    {
        string root = TempDir();
        try
        {
            string app = Path.Combine(root, appPath);
            Directory.CreateDirectory(Path.GetDirectoryName(app)!);
            Directory.Move(ChildApp(standardBuild), app);
            string above = Path.Combine(root, "runtimes", "linux-x64", "native", Zorvane.LibraryFile.Linux);
            Directory.CreateDirectory(Path.GetDirectoryName(above)!);
            File.Copy(BuiltLibrary, above);
            var result = RunChild(app, null, null, "stop");
            if (loads)
                Loads(result, appPath);
            else
                Assert.True(result.Code != 0 && result.Output.Contains("DllNotFoundException") &&
                                !result.Output.Contains(Path.Combine(root, "runtimes")),
                            appPath + ": " + result.Output);
        }
        finally
        {
            Directory.Delete(root, true);
        }
    }

    // The .NET Standard build binds the library through delegates: on .NET
    // it gives the same frames, from the process's first SBUS2 frame on.
    [Fact]
    public void TheStandardBuildGivesThePythonBindingsFramesOnDotNet()
    {
        string app = ChildApp(standardBuild: true);
        try
        {
            var expected = Table("encode_v2_sequence").Select(c => (string)c["frame"]!).ToList();
            var (code, output) = RunChild(app, BuiltLibrary, null, "v2", Path.Combine(DataDir, "bindings_cases.json"));
            Assert.True(code == 0, output);
            Assert.Equal(expected, output.Split('\n', StringSplitOptions.RemoveEmptyEntries));
            var missing = RunChild(app, Path.Combine(app, "missing.so"), null, "stop");
            Assert.True(missing.Code != 0 && missing.Output.Contains("DllNotFoundException"), missing.Output);
        }
        finally
        {
            Directory.Delete(app, true);
        }
    }

    [Fact]
    public void LoadsTheFileOrFolderNamedByZorvaneLibrary()
    {
        string root = TempDir();
        try
        {
            File.Copy(BuiltLibrary, Path.Combine(root, Zorvane.LibraryFile.Linux));
            foreach (string named in new[] { root, Path.Combine(root, Zorvane.LibraryFile.Linux) })
                Loads(RunChild(ChildFolder, named, null, "stop"), "ZORVANE_LIBRARY=" + named);
        }
        finally
        {
            Directory.Delete(root, true);
        }
    }

    // A relative ZORVANE_LIBRARY is the file in the working directory: a bare
    // name handed to the loader as it is would be searched for on the
    // loader's path instead, and not found there.
    [Fact]
    public void ARelativeZorvaneLibraryIsTakenFromTheWorkingDirectory()
    {
        string root = TempDir();
        try
        {
            File.Copy(BuiltLibrary, Path.Combine(root, "zorvane-under-test.so"));
            Directory.CreateDirectory(Path.Combine(root, "sub"));
            File.Copy(BuiltLibrary, Path.Combine(root, "sub", Zorvane.LibraryFile.Linux));
            foreach (string named in new[] { "zorvane-under-test.so", "sub", Path.Combine("sub", Zorvane.LibraryFile.Linux) })
                Loads(RunChild(ChildFolder, named, root, "stop"), "ZORVANE_LIBRARY=" + named + " in " + root);
            // A relative name that is missing is reported as the absolute path tried.
            var missing = RunChild(ChildFolder, "missing.so", root, "stop");
            Assert.True(missing.Code != 0 && missing.Output.Contains("DllNotFoundException") &&
                            missing.Output.Contains("ZORVANE_LIBRARY=missing.so (" + Path.Combine(root, "missing.so") + ")"),
                        missing.Output);
        }
        finally
        {
            Directory.Delete(root, true);
        }
    }

    [Fact]
    public void AMissingLibraryIsNamedInTheError()
    {
        string root = TempDir();
        try
        {
            // A folder with only the short-name link's name, not the exact one.
            File.Copy(BuiltLibrary, Path.Combine(root, "libzorvane.so"));
            var result = RunChild(ChildFolder, root, null, "stop");
            Assert.True(result.Code != 0 && result.Output.Contains("DllNotFoundException") &&
                            result.Output.Contains("ZORVANE_LIBRARY=" + root),
                        "a folder without " + Zorvane.LibraryFile.Linux + ": " + result.Output);
        }
        finally
        {
            Directory.Delete(root, true);
        }
    }

    [Theory]
    [InlineData(false)]
    [InlineData(true)]
    public void ALibraryWithoutTheFunctionsIsRefused(bool standardBuild)
    {
        string app = ChildApp(standardBuild);
        try
        {
            // Any shared object of the system: it loads, but it is not ours.
            string other = new[] { "/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libm.so.6" }.First(File.Exists);
            var result = RunChild(app, other, null, "stop");
            Assert.True(result.Code != 0 && result.Output.Contains("DllNotFoundException") &&
                            result.Output.Contains("no function request_upload_port_data"),
                        result.Output);
        }
        finally
        {
            Directory.Delete(app, true);
        }
    }
}
