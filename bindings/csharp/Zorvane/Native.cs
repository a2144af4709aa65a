// Finds the native library by its exact file name, loads it once, and
// binds the eight functions: on .NET 10 through source-generated interop
// (LibraryImport) whose library name this loader resolves, which trimming
// and native AOT keep; on .NET Standard through delegates.
//
// A bare DllImport name cannot do this portably: a short name ("zorvane") is
// only found on Linux through the libzorvane.so link that the -dev package
// installs, and a fixed file name cannot serve Linux and Windows at once.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
#if NET
using System.Runtime.CompilerServices;
#else
using System.Reflection;
#endif

namespace Zorvane
{
    // The library's records: plain arrays of 16-bit words, laid out exactly
    // as in zorvane.h (no padding), so they cross the boundary as they are.
    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct PortValuesRecord
    {
        public const int Count = 7;
        public fixed ushort Words[Count];
    }

    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct PortTableRecord
    {
        public const int Count = 32;
        public fixed ushort Words[Count];
    }

    // sbus_data and std_sbus_data alike: 16 channel values.
    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct ChannelsRecord
    {
        public const int Count = 16;
        public fixed ushort Channels[Count];
    }

    internal static unsafe partial class Native
    {
        private static readonly object Loading = new object();
        private static volatile bool loaded;

        // Each call loads the library first if it is not loaded yet. A
        // library that cannot be found is reported on every call, never
        // half-loaded.
        internal static void RequestUpload(byte* buf, byte param1, byte param2)
        {
            EnsureLoaded();
            Bound.RequestUpload(buf, param1, param2);
        }

        internal static void StopUpload(byte* buf)
        {
            EnsureLoaded();
            Bound.StopUpload(buf);
        }

        internal static byte ParsePortData(byte* data, byte len, PortValuesRecord* values, PortTableRecord* table)
        {
            EnsureLoaded();
            return Bound.ParsePortData(data, len, values, table);
        }

        internal static byte ParseGameController(GameControllerState* state, byte* report, byte len)
        {
            EnsureLoaded();
            return Bound.ParseGameController(state, report, len);
        }

        internal static byte ParseCompatible(PortValuesRecord* values, byte* report, byte len)
        {
            EnsureLoaded();
            return Bound.ParseCompatible(values, report, len);
        }

        internal static void ConvertStd(ChannelsRecord* dst, ChannelsRecord* src)
        {
            EnsureLoaded();
            Bound.ConvertStd(dst, src);
        }

        internal static void EncodeV1(byte* frame, ChannelsRecord* channels)
        {
            EnsureLoaded();
            Bound.EncodeV1(frame, channels);
        }

        internal static void EncodeV2(byte* frame, ChannelsRecord* channels)
        {
            EnsureLoaded();
            Bound.EncodeV2(frame, channels);
        }

        private static void EnsureLoaded()
        {
            if (loaded)
                return;
            lock (Loading)
            {
                if (loaded)
                    return;
                Bind(Load());
                loaded = true;
            }
        }

        // Every symbol is looked up when the library is opened, so a wrong
        // library is refused at once, as one that is missing is.
        private static readonly string[] Exports = {
            "request_upload_port_data", "stop_upload_port_data", "parse_port_data",
            "parse_hid_game_controller_device", "parse_hid_compatible_device", "convert_std_sbus_data",
            "encode_sbus_data_v1", "encode_sbus_data_v2",
        };

        private static bool IsWindows
        {
            get { return RuntimeInformation.IsOSPlatform(OSPlatform.Windows); }
        }

        // Only this ABI's name: a later 0.x minor may differ in it.
        internal static string FileName
        {
            get { return IsWindows ? LibraryFile.Windows : LibraryFile.Linux; }
        }

        private static string RuntimeId
        {
            get { return IsWindows ? "win-x64" : "linux-x64"; }
        }

        // On Windows the safe folders only (the application's, System32 and
        // those added with AddDllDirectory), never PATH, where any writable
        // folder could plant a DLL. Elsewhere the runtime's default.
        private static DllImportSearchPath? RuntimeSearchPath
        {
            get { return IsWindows ? DllImportSearchPath.AssemblyDirectory | DllImportSearchPath.SafeDirectories : null; }
        }

#if NET
        // The name the generated stubs ask for; only the resolver below
        // answers it, with the library Load() found.
        private const string ImportName = "zorvane";

        private static IntPtr handle;

        private static void Bind(IntPtr library)
        {
            handle = library;
            NativeLibrary.SetDllImportResolver(typeof(Native).Assembly,
                                               (name, assembly, searchPath) => name == ImportName ? handle : IntPtr.Zero);
        }

        private static partial class Bound
        {
            [LibraryImport(ImportName, EntryPoint = "request_upload_port_data")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void RequestUpload(byte* buf, byte param1, byte param2);

            [LibraryImport(ImportName, EntryPoint = "stop_upload_port_data")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void StopUpload(byte* buf);

            [LibraryImport(ImportName, EntryPoint = "parse_port_data")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial byte ParsePortData(byte* data, byte len, PortValuesRecord* values,
                                                       PortTableRecord* table);

            [LibraryImport(ImportName, EntryPoint = "parse_hid_game_controller_device")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial byte ParseGameController(GameControllerState* state, byte* report, byte len);

            [LibraryImport(ImportName, EntryPoint = "parse_hid_compatible_device")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial byte ParseCompatible(PortValuesRecord* values, byte* report, byte len);

            [LibraryImport(ImportName, EntryPoint = "convert_std_sbus_data")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void ConvertStd(ChannelsRecord* dst, ChannelsRecord* src);

            [LibraryImport(ImportName, EntryPoint = "encode_sbus_data_v1")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void EncodeV1(byte* frame, ChannelsRecord* channels);

            [LibraryImport(ImportName, EntryPoint = "encode_sbus_data_v2")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void EncodeV2(byte* frame, ChannelsRecord* channels);
        }

        // A library without the eight functions is not ours: freed, and an error.
        private static IntPtr Checked(IntPtr library, out string? error)
        {
            foreach (string name in Exports)
            {
                if (!NativeLibrary.TryGetExport(library, name, out _))
                {
                    NativeLibrary.Free(library);
                    error = "it has no function " + name;
                    return IntPtr.Zero;
                }
            }
            error = null;
            return library;
        }

        private static IntPtr Open(string path, out string? error)
        {
            try
            {
                return Checked(NativeLibrary.Load(path), out error);
            }
            catch (DllNotFoundException e)
            {
                error = e.Message;
                return IntPtr.Zero;
            }
            catch (BadImageFormatException e)
            {
                error = e.Message;
                return IntPtr.Zero;
            }
        }

        // The runtime's own search for a P/Invoke of this assembly: a
        // plugin's load context (its AssemblyDependencyResolver), the
        // deps.json's native folders, a single-file program's extraction
        // folder, the program's folder under native AOT, then the loader's.
        private static IntPtr LoadAsTheRuntime(out string? error)
        {
            IntPtr library;
            try
            {
                library = NativeLibrary.Load(FileName, typeof(Native).Assembly, RuntimeSearchPath);
            }
            catch (DllNotFoundException e)
            {
                error = e.Message;
                return IntPtr.Zero;
            }
            catch (BadImageFormatException e)
            {
                error = e.Message;
                return IntPtr.Zero;
            }
            return Checked(library, out error);
        }

        // Empty in a single-file or native AOT program, whose library the
        // runtime's search has found if it is there at all.
        [System.Diagnostics.CodeAnalysis.UnconditionalSuppressMessage(
            "SingleFile", "IL3000:Avoid accessing Assembly file path when publishing as a single file",
            Justification = "an empty location is skipped; the runtime's search covers those programs")]
        private static string AssemblyLocation
        {
            get { return typeof(Native).Assembly.Location; }
        }

        private static IEnumerable<string> Folders()
        {
            string assembly = AssemblyLocation;
            if (!string.IsNullOrEmpty(assembly))
                yield return Path.GetDirectoryName(assembly)!;
        }
#else
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void RequestUploadFn(byte* buf, byte param1, byte param2);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void StopUploadFn(byte* buf);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte ParsePortDataFn(byte* data, byte len, PortValuesRecord* values,
                                               PortTableRecord* table);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte ParseGameControllerFn(GameControllerState* state, byte* report, byte len);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte ParseCompatibleFn(PortValuesRecord* values, byte* report, byte len);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ConvertStdFn(ChannelsRecord* dst, ChannelsRecord* src);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void EncodeFn(byte* frame, ChannelsRecord* channels);

        // Set once, under the lock, before the loaded flag.
        private static class Bound
        {
            internal static RequestUploadFn RequestUpload = null!;
            internal static StopUploadFn StopUpload = null!;
            internal static ParsePortDataFn ParsePortData = null!;
            internal static ParseGameControllerFn ParseGameController = null!;
            internal static ParseCompatibleFn ParseCompatible = null!;
            internal static ConvertStdFn ConvertStd = null!;
            internal static EncodeFn EncodeV1 = null!;
            internal static EncodeFn EncodeV2 = null!;
        }

        private static void Bind(IntPtr library)
        {
            Bound.RequestUpload = Symbol<RequestUploadFn>(library, "request_upload_port_data");
            Bound.StopUpload = Symbol<StopUploadFn>(library, "stop_upload_port_data");
            Bound.ParsePortData = Symbol<ParsePortDataFn>(library, "parse_port_data");
            Bound.ParseGameController = Symbol<ParseGameControllerFn>(library, "parse_hid_game_controller_device");
            Bound.ParseCompatible = Symbol<ParseCompatibleFn>(library, "parse_hid_compatible_device");
            Bound.ConvertStd = Symbol<ConvertStdFn>(library, "convert_std_sbus_data");
            Bound.EncodeV1 = Symbol<EncodeFn>(library, "encode_sbus_data_v1");
            Bound.EncodeV2 = Symbol<EncodeFn>(library, "encode_sbus_data_v2");
        }

        private static T Symbol<T>(IntPtr library, string name) where T : class
        {
            IntPtr address = IsWindows ? Windows.GetProcAddress(library, name) : Posix.dlsym(library, name);
            if (address == IntPtr.Zero)
                throw new EntryPointNotFoundException("the Zorvane library has no function " + name);
            return Marshal.GetDelegateForFunctionPointer<T>(address);
        }

        private static IntPtr Open(string path, out string? error)
        {
            IntPtr library;
            if (IsWindows)
            {
                library = Windows.LoadLibraryExW(path, IntPtr.Zero, Windows.LoadWithAlteredSearchPath);
                error = library == IntPtr.Zero ? "Windows error " + Marshal.GetLastWin32Error() : null;
            }
            else
            {
                library = Posix.dlopen(path, Posix.RtldNow);
                error = library == IntPtr.Zero ? Marshal.PtrToStringAnsi(Posix.dlerror()) : null;
            }
            return library == IntPtr.Zero ? library : Checked(library, out error);
        }

        // A library without the eight functions is not ours: an error.
        private static IntPtr Checked(IntPtr library, out string? error)
        {
            foreach (string name in Exports)
            {
                IntPtr address = IsWindows ? Windows.GetProcAddress(library, name) : Posix.dlsym(library, name);
                if (address == IntPtr.Zero)
                {
                    // Left loaded: closing it is not worth a third import per system.
                    error = "it has no function " + name;
                    return IntPtr.Zero;
                }
            }
            error = null;
            return library;
        }

        // A .NET host (a .NET 8 or 9 program takes this build) has the
        // runtime's own search that the .NET 10 build uses: a plugin's load
        // context, the deps.json's native folders, a single-file program's
        // extraction folder. .NET Standard 2.0 does not declare it, so it is
        // found by name; .NET Framework and mono have none (no error then).
        private static IntPtr LoadAsTheRuntime(out string? error)
        {
            error = null;
            MethodInfo? load = Type.GetType("System.Runtime.InteropServices.NativeLibrary", false)?.GetMethod(
                "Load", new[] { typeof(string), typeof(Assembly), typeof(DllImportSearchPath?) });
            if (load == null)
                return IntPtr.Zero;
            IntPtr library;
            try
            {
                library = (IntPtr)load.Invoke(null, new object?[] { FileName, typeof(Native).Assembly, RuntimeSearchPath })!;
            }
            catch (TargetInvocationException e)
                when (e.InnerException is DllNotFoundException || e.InnerException is BadImageFormatException)
            {
                error = e.InnerException.Message;
                return IntPtr.Zero;
            }
            return Checked(library, out error);
        }

        // Beside this assembly (a program's bin/, or a package's lib/ when
        // the assembly is loaded from there), then the program's folder.
        private static IEnumerable<string> Folders()
        {
            string assembly = typeof(Native).Assembly.Location;
            if (!string.IsNullOrEmpty(assembly))
                yield return Path.GetDirectoryName(assembly);
            if (!string.IsNullOrEmpty(AppContext.BaseDirectory))
                yield return AppContext.BaseDirectory;
        }

        private static class Posix
        {
            internal const int RtldNow = 2;

            // glibc keeps dlopen in libdl.so.2 (a stub of libc since 2.34,
            // still present for programs linked before).
            [DllImport("libdl.so.2", CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
            internal static extern IntPtr dlopen(string file, int mode);

            [DllImport("libdl.so.2", CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
            internal static extern IntPtr dlsym(IntPtr library, string name);

            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlerror();
        }

        private static class Windows
        {
            // The DLL's own folder is searched for what it imports.
            internal const uint LoadWithAlteredSearchPath = 0x00000008;

            [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
            internal static extern IntPtr LoadLibraryExW(string path, IntPtr file, uint flags);

            [DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true, BestFitMapping = false,
                       ThrowOnUnmappableChar = true)]
            internal static extern IntPtr GetProcAddress(IntPtr module, string name);
        }
#endif

        // ZORVANE_LIBRARY (the file or its directory): that library or an
        // error naming it, made absolute first, so a relative name means the
        // file in the working directory and never a search of the loader's
        // path. Otherwise the runtime's own search for this assembly (what a
        // P/Invoke would find: a plugin's load context, the deps.json, a
        // single-file program's extraction folder), then beside this
        // assembly's file and in the runtimes/RID/native folder beside it,
        // then (.NET Standard build) the program's folder and the same
        // folder there, and on Linux the system loader's search by the exact
        // name. Never a folder above the program's.
        private static IntPtr Load()
        {
            if (RuntimeInformation.ProcessArchitecture != Architecture.X64)
                throw new DllNotFoundException("the Zorvane library is built for x64 only; this process is " +
                                               RuntimeInformation.ProcessArchitecture);
            string? explicitPath = Environment.GetEnvironmentVariable("ZORVANE_LIBRARY");
            if (!string.IsNullOrEmpty(explicitPath))
            {
                string file = Path.GetFullPath(Directory.Exists(explicitPath)
                                                   ? Path.Combine(explicitPath, FileName)
                                                   : explicitPath!);
                IntPtr library = Open(file, out string? error);
                if (library == IntPtr.Zero)
                    throw new DllNotFoundException("cannot load ZORVANE_LIBRARY=" + explicitPath + " (" + file +
                                                   "): " + error);
                return library;
            }
            var tried = new List<string>();
            IntPtr found = LoadAsTheRuntime(out string? runtimeError);
            if (found != IntPtr.Zero)
                return found;
            if (runtimeError != null)
                tried.Add("  the runtime's search: " + runtimeError);
            foreach (string candidate in Candidates())
            {
                if (Path.IsPathRooted(candidate) && !File.Exists(candidate))
                {
                    tried.Add("  " + candidate + ": no such file");
                    continue;
                }
                IntPtr library = Open(candidate, out string? error);
                if (library != IntPtr.Zero)
                    return library;
                tried.Add("  " + candidate + ": " + error);
            }
            throw new DllNotFoundException("cannot load the Zorvane library (" + FileName +
                                           "); set ZORVANE_LIBRARY to it or its folder. Tried:\n" +
                                           string.Join("\n", tried));
        }

        private static IEnumerable<string> Candidates()
        {
            var seen = new HashSet<string>(StringComparer.Ordinal);
            foreach (string folder in Folders())
            {
                foreach (string path in Beside(folder))
                {
                    string full = Path.GetFullPath(path);
                    if (seen.Add(full))
                        yield return full;
                }
            }
#if !NET
            if (!IsWindows)
                yield return FileName;
#endif
        }

        // Beside the assembly, as a program ships it; in runtimes/, as a
        // .NET build copies a package's natives (and the package's build
        // targets do for .NET Framework); and, where the folder is the
        // package's own lib/TFM/ (a script host that loads the package in
        // place), the package's runtimes/ folder. Never two folders above an
        // arbitrary folder: that would be outside the program.
        private static IEnumerable<string> Beside(string folder)
        {
            string native = Path.Combine("runtimes", RuntimeId, "native", FileName);
            yield return Path.Combine(folder, FileName);
            yield return Path.Combine(folder, native);
            string? lib = Path.GetDirectoryName(folder.TrimEnd(Path.DirectorySeparatorChar, Path.AltDirectorySeparatorChar));
            if (lib != null && string.Equals(Path.GetFileName(lib), "lib", StringComparison.OrdinalIgnoreCase))
                yield return Path.Combine(Path.GetDirectoryName(lib) ?? lib, native);
        }
    }
}
