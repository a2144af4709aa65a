// Build tool: moves an assembly compiled against the .NET Framework's
// mscorlib over to netstandard 2.0.0.0, after checking that every type it
// uses is one netstandard 2.0 has (the types its facade forwards).
// Usage: mono retarget.exe IN.dll NETSTANDARD_FACADE.dll OUT.dll
using System;
using System.Collections.Generic;
using System.Linq;
using Mono.Cecil;

internal static class Retarget
{
    private static int Main(string[] args)
    {
        if (args.Length != 3)
        {
            Console.Error.WriteLine("usage: retarget IN.dll NETSTANDARD_FACADE.dll OUT.dll");
            return 2;
        }
        var facade = ModuleDefinition.ReadModule(args[1]);
        var standard = new HashSet<string>(facade.ExportedTypes.Select(t => t.FullName));
        var module = ModuleDefinition.ReadModule(args[0], new ReaderParameters { ReadingMode = ReadingMode.Immediate });

        var references = module.AssemblyReferences.ToList();
        if (references.Count != 1 || references[0].Name != "mscorlib")
        {
            Console.Error.WriteLine("retarget: references other than mscorlib: " +
                                    string.Join(", ", references.Select(r => r.FullName)));
            return 1;
        }
        var missing = module.GetTypeReferences()
                          .Where(t => t.Scope == references[0])
                          .Select(t => t.FullName)
                          .Where(name => !standard.Contains(name))
                          .Distinct()
                          .ToList();
        if (missing.Count > 0)
        {
            Console.Error.WriteLine("retarget: not in netstandard 2.0: " + string.Join(", ", missing));
            return 1;
        }

        var corlib = references[0];
        corlib.Name = "netstandard";
        corlib.Version = new Version(2, 0, 0, 0);
        corlib.PublicKeyToken = new byte[] { 0xCC, 0x7B, 0x13, 0xFF, 0xCD, 0x2D, 0xDD, 0x51 };
        // The request to skip verification that -unsafe adds: code access
        // security is gone since .NET Framework 4, and a .NET SDK build for
        // netstandard2.0 names netstandard here instead of mscorlib.
        module.Assembly.SecurityDeclarations.Clear();
        module.Write(args[2]);
        return 0;
    }
}
