// What a user's debugger needs from both builds of Zorvane.Net.dll: the
// portable PDB inside it, every source inside that, and paths that do not
// name the machine it was built on (mapped to /_/).
using System.Reflection.Metadata;
using System.Reflection.PortableExecutable;
using System.Text;
using Xunit;
using static Zorvane.Tests.Fixture;

namespace Zorvane.Tests;

public sealed class SymbolsTests
{
    private static readonly Guid EmbeddedSource = new("0E8A571B-6926-466E-B4AD-8AB04611F5FE");

    [Theory]
    [InlineData("")]
    [InlineData("netstandard2.0")]
    public void TheDllCarriesItsSymbolsAndSourcesWithoutTheBuildMachinesPaths(string build)
    {
        string dll = Path.Combine(ChildFolder, build, "Zorvane.Net.dll");
        // Latin-1 keeps every byte, so a path in UTF-8 or in ASCII shows.
        string bytes = Encoding.Latin1.GetString(File.ReadAllBytes(dll));
        Assert.DoesNotContain(RepositoryRoot, bytes);
        Assert.DoesNotContain(Path.GetTempPath(), bytes);

        using var pe = new PEReader(File.OpenRead(dll));
        DebugDirectoryEntry[] entries = [.. pe.ReadDebugDirectory()];
        Assert.Contains(entries, e => e.Type == DebugDirectoryEntryType.Reproducible);
        using MetadataReaderProvider provider =
            pe.ReadEmbeddedPortablePdbDebugDirectoryData(entries.Single(e => e.Type == DebugDirectoryEntryType.EmbeddedPortablePdb));
        MetadataReader pdb = provider.GetMetadataReader();
        var documents = pdb.Documents.Select(d => (Handle: d, Name: pdb.GetString(pdb.GetDocument(d).Name))).ToList();
        Assert.Contains(documents, d => d.Name == "/_/bindings/csharp/Zorvane/Native.cs");
        foreach (var (handle, name) in documents)
        {
            Assert.True(name.StartsWith("/_/", StringComparison.Ordinal), dll + " names " + name);
            bool embedded = pdb.GetCustomDebugInformation(handle)
                                .Any(c => pdb.GetGuid(pdb.GetCustomDebugInformation(c).Kind) == EmbeddedSource);
            Assert.True(embedded, name + " is not inside " + dll + "'s PDB");
        }
    }
}
