// A host that loads a plugin as .NET's plugin pattern does: a load context
// of the plugin's own that resolves through the plugin's deps.json with
// AssemblyDependencyResolver, managed assemblies and native libraries
// alike. The host references no Zorvane; the plugin (PackageConsumer.cs in
// a class library that uses the package) finds its native library through
// that context, though the host's folder has none. The packaging tests
// build and run it.
// Usage: host PLUGIN.dll [DATA_DIR]   (runs the plugin's PackageConsumer.Main)
using System.Reflection;
using System.Runtime.Loader;

if (args.Length < 1)
{
    Console.Error.WriteLine("usage: host PLUGIN.dll [DATA_DIR]");
    return 2;
}
string path = Path.GetFullPath(args[0]);
Assembly plugin = new PluginContext(path).LoadFromAssemblyPath(path);
MethodInfo main = plugin.GetType("PackageConsumer", true)!.GetMethod("Main", BindingFlags.NonPublic | BindingFlags.Static)!;
return (int)main.Invoke(null, [args[1..]])!;

internal sealed class PluginContext(string plugin) : AssemblyLoadContext("plugin")
{
    private readonly AssemblyDependencyResolver resolver = new(plugin);

    protected override Assembly? Load(AssemblyName name) =>
        resolver.ResolveAssemblyToPath(name) is { } file ? LoadFromAssemblyPath(file) : null;

    protected override IntPtr LoadUnmanagedDll(string name) =>
        resolver.ResolveUnmanagedDllToPath(name) is { } file ? LoadUnmanagedDllFromPath(file) : IntPtr.Zero;
}
